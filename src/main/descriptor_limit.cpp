/*
 * Reads the process's descriptor limits and lifts the soft one to the hard one, handing back errno
 * when either system call fails.
 */
#include "main/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace app {

std::error_code RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace app
