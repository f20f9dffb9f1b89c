// The workers: one thread per core, each with its own event loop, all accepting from the
// one listening socket and spreading what they accept over each other.
#pragma once

#include <memory>
#include <string>

#include "httpserver/response_writer.h"

namespace httpserver {

class SocketIo;

class Server {
 public:
  /// `workers` threads (0: one per core) serve the connections with `dispatcher`,
  /// accepting and talking through `io` (the kernel's calls by default).
  Server(Handler& dispatcher, unsigned workers);
  Server(Handler& dispatcher, unsigned workers, SocketIo& io);
  ~Server();

  /// Serves the listening socket `listenFd` (whose address reads `localAddress`) until
  /// accepting fails with an error that is not temporary; closes the socket and returns
  /// that error's text. Temporary failures are logged and retried with back-off.
  /// Connections accepted before the failure go on being served; no worker touches the
  /// socket, or waits on it, once it is closed.
  std::string Serve(int listenFd, const std::string& localAddress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
