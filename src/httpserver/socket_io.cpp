/*
 * Passes socket calls straight to the kernel, leaving errno as the kernel set it.
 */
#include "httpserver/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httpserver {
namespace {

class KernelSocketIo final : public SocketIo {
 public:
  int Accept(int fd, sockaddr_in6& peer) override {
    socklen_t length = sizeof peer;
    return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  ssize_t Recv(int fd, char* data, size_t size) override { return ::recv(fd, data, size, 0); }
  ssize_t Send(int fd, const iovec* pieces, size_t count, bool more) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = count;
    // Without MSG_NOSIGNAL, sending to a peer that has gone could raise SIGPIPE, which by default
    // ends the process; with it the call just fails with EPIPE.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  }
  ssize_t SendFile(int fd, int file, off_t* offset, size_t size) override {
    return ::sendfile(fd, file, offset, size);
  }
  // A failed shutdown leaves nothing to do: the close that follows ends the connection.
  void ShutdownWrite(int fd) override { (void)::shutdown(fd, SHUT_WR); }
  void Close(int fd) override { ::close(fd); }
};

}  // namespace

// There is one shared object because uringFor compares addresses with it to tell the kernel's
// calls from others.
SocketIo& KernelIo() {
  static KernelSocketIo io;
  return io;
}

}  // namespace httpserver
