// The number of descriptors the process may hold.
#pragma once

#include <system_error>

namespace app {

/// Raises the soft limit on open descriptors to the hard one: the default soft limit
/// of 1024 is used up by a few hundred idle or half-sent connections.
std::error_code RaiseDescriptorLimit();

}  // namespace app
