// The socket calls of the server behind one seam: the kernel's in service, others in
// tests (memory, injected failures).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace httpserver {

/// What a server does with its sockets: the kernel's calls in service, memory or injected
/// failures in tests. Failures come back as -1 with errno set, as from the kernel.
class SocketIo {
 public:
  /// accept4(2) on the listening socket `fd`: a new non-blocking descriptor, or -1.
  virtual int Accept(int fd, sockaddr_in6& peer) = 0;
  virtual ssize_t Recv(int fd, char* data, size_t size) = 0;
  virtual ssize_t Send(int fd, const iovec* pieces, size_t count, bool more) = 0;
  virtual ssize_t SendFile(int fd, int file, off_t* offset, size_t size) = 0;
  virtual void ShutdownWrite(int fd) = 0;
  virtual void Close(int fd) = 0;

 protected:
  ~SocketIo() = default;
};

/// The kernel's socket calls.
SocketIo& KernelIo();

}  // namespace httpserver
