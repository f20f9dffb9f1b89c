// The accept loop and the worker threads: one io_context per worker, one worker per
// core, accepted sockets handed out round robin.
#pragma once

#include <memory>
#include <string>

#include "httpserver/response_writer.h"

namespace httpserver {

class Server {
 public:
  /// `workers` threads (0: one per core) serve the connections with `dispatcher`.
  Server(Handler& dispatcher, unsigned workers);
  ~Server();

  /// Accepts on the listening socket `listenFd` (whose address reads `localAddress`)
  /// until accepting fails with an error that is not temporary; closes the socket and
  /// returns that error's text. Temporary failures are logged and retried with back-off.
  std::string Serve(int listenFd, const std::string& localAddress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
