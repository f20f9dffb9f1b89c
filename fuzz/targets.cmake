# The libFuzzer targets: every fuzz/*_fuzz.cpp, each linked against the whole server
# but its entry point, built with ASan and UBSan.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MERIDIAN_FUZZ needs Clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

file(GLOB_RECURSE MERIDIAN_FUZZED_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER MERIDIAN_FUZZED_SOURCES EXCLUDE REGEX "/src/main/main\\.cpp$")

# Clang 14 cannot emit UBSan's function check for coroutines in this build ("Cannot
# represent a difference across sections"); the other checks stay.
set(meridian_fuzz_flags -fsanitize=address,undefined -fno-sanitize=function
                        -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_library(meridian_fuzzed STATIC ${MERIDIAN_FUZZED_SOURCES})
target_include_directories(meridian_fuzzed PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(meridian_fuzzed PUBLIC ${meridian_fuzz_flags} -fsanitize=fuzzer-no-link)
target_link_options(meridian_fuzzed PUBLIC -fsanitize=address,undefined)
target_include_directories(meridian_fuzzed PRIVATE ${LIBDEFLATE_INCLUDE_DIR})
target_include_directories(meridian_fuzzed PUBLIC ${LIBURING_INCLUDE_DIR})
target_link_libraries(meridian_fuzzed PUBLIC ZLIB::ZLIB ${LIBDEFLATE_LIBRARY} ${LIBURING_LIBRARY}
                      Threads::Threads)

file(GLOB MERIDIAN_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${MERIDIAN_FUZZ_TARGETS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE meridian_fuzzed)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
