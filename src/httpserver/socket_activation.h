// Serving on a listening socket handed over by a service manager (the sd_listen_fds
// protocol: LISTEN_PID names the process, LISTEN_FDS counts descriptors from 3 on).
#pragma once

#include <sys/types.h>

#include <string>

namespace httpserver {

/// The first descriptor a service manager passes.
constexpr int kFirstInheritedFd = 3;

/// What the descriptor a service manager passed turns out to be.
enum class SocketKind { kNotSocket, kOtherSocket, kListeningTcp };

/// The outcome of looking for an inherited listening socket.
struct Activation {
  int fd = -1;          // the socket to serve on, or -1: bind as usual
  std::string ignored;  // the log line when LISTEN_FDS was set but is not used
};

/// Decides from the values of LISTEN_PID and LISTEN_FDS (nullptr when unset), this
/// process's id and the kind of descriptor 3 whether to serve on descriptor 3.
Activation DecideActivation(const char* listenPid, const char* listenFds, pid_t self,
                            SocketKind firstKind);

/// What `fd` is: a listening IPv4 or IPv6 TCP socket, another socket, or no socket.
SocketKind KindOf(int fd);

/// Looks at this process's environment and descriptor 3.
Activation InheritedListener();

/// The port `fd` is bound to, as text; empty when it cannot be read.
std::string LocalPort(int fd);

}  // namespace httpserver
