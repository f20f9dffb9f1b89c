// A socket in memory for the connection: what the client feeds in, what the connection
// sends out, and a send buffer of limited room to play a slow client. Used by the
// connection tests and the connection fuzz target.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "httpserver/connection.h"

namespace testing_support {

class MemoryIo final : public httpserver::SocketIo {
 public:
  int Accept(int, sockaddr_in6&) override {
    errno = EAGAIN;
    return -1;
  }
  ssize_t Recv(int, char* data, size_t size) override {
    if (closed) ++misuse;
    if (readPos == input.size()) {
      if (eof) return 0;
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(size, input.size() - readPos);
    std::memcpy(data, input.data() + readPos, n);
    readPos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Send(int, const iovec* pieces, size_t count, bool) override {
    if (closed) ++misuse;
    if (shutDown) {
      errno = EPIPE;
      return -1;
    }
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t n = std::min(pieces[i].iov_len, room());
      output.append(static_cast<const char*>(pieces[i].iov_base), n);
      sent += n;
      if (n < pieces[i].iov_len) break;
    }
    if (sent == 0 && count > 0) {
      errno = EAGAIN;
      return -1;
    }
    return static_cast<ssize_t>(sent);
  }
  ssize_t SendFile(int, int file, off_t* offset, size_t size) override {
    if (closed) ++misuse;
    std::string bytes(std::min(size, room()), '\0');
    if (bytes.empty()) {
      errno = EAGAIN;
      return -1;
    }
    ssize_t n = ::pread(file, bytes.data(), bytes.size(), *offset);
    if (n > 0) {
      output.append(bytes.data(), static_cast<size_t>(n));
      *offset += n;
    }
    return n;
  }
  void ShutdownWrite(int) override { shutDown = true; }
  void Close(int) override {
    if (closed) ++misuse;
    closed = true;
  }

  size_t room() const {
    return sendRoom < 0 ? SIZE_MAX : static_cast<size_t>(sendRoom) - (output.size() - taken);
  }

  std::string input;
  size_t readPos = 0;
  bool eof = false;
  std::string output;
  size_t taken = 0;       // output the client has read (for a limited room)
  int64_t sendRoom = -1;  // bytes the socket takes before the client reads; -1: no limit
  bool shutDown = false;
  bool closed = false;
  int misuse = 0;  // reads, sends or closes after the close
};

}  // namespace testing_support
