# The libFuzzer targets: every fuzz/*_fuzz.cpp, each linked against the pieces that read
# outside input. Those pieces are plain C++; the Asio coroutine code does not build with
# Clang 14 on libstdc++ 12, so it stays out until the serving core no longer needs it.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MERIDIAN_FUZZ needs Clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(MERIDIAN_FUZZED_SOURCES
    src/base/logger.cpp
    src/base/timefmt.cpp
    src/base/timezone.cpp
    src/fileserver/conditional.cpp
    src/fileserver/listing_page.cpp
    src/fileserver/range.cpp
    src/httpserver/chunked.cpp
    src/httpserver/header.cpp
    src/httpserver/parser.cpp
    src/httpserver/request.cpp
    src/httpserver/url.cpp
    src/main/options.cpp
    src/mediatype/lower_case.cpp
    src/mediatype/media_type.cpp
    src/mediatype/sniff.cpp
    src/mediatype/type_table.cpp
    src/utils/basic_auth.cpp)
list(TRANSFORM MERIDIAN_FUZZED_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)

set(meridian_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
add_library(meridian_fuzzed STATIC ${MERIDIAN_FUZZED_SOURCES})
target_include_directories(meridian_fuzzed PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(meridian_fuzzed PUBLIC ${meridian_fuzz_flags} -fsanitize=fuzzer-no-link)
target_link_options(meridian_fuzzed PUBLIC -fsanitize=address,undefined)
target_link_libraries(meridian_fuzzed PUBLIC Threads::Threads)

file(GLOB MERIDIAN_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${MERIDIAN_FUZZ_TARGETS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE meridian_fuzzed)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
