// The HTTP service task.
#pragma once

namespace app {

/// Fills the route table, logs the start lines, listens on ":" + port and serves until
/// accepting fails; failures are logged and end only this task.
void RunHttp();

}  // namespace app
