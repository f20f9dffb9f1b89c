// What a sanitizer build does differently: it looks for leaks before a quick exit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MERIDIAN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define MERIDIAN_LEAK_CHECK 1
#endif
#endif

#ifdef MERIDIAN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace base {

/// Whether this build checks for leaks, and so must keep every live object reachable
/// from memory it can see (not only from the kernel's, as an epoll registration is).
#ifdef MERIDIAN_LEAK_CHECK
inline constexpr bool kLeakCheck = true;
#else
inline constexpr bool kLeakCheck = false;
#endif

/// In a leak-checking build, reports leaked memory and ends the process with a failure
/// status when there is any; elsewhere it does nothing. For exits that skip the
/// destructors (and with them the check a normal exit runs).
inline void CheckLeaks() {
#ifdef MERIDIAN_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace base
