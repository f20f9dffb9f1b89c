#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "httpserver/socket_io.h"
#include "support/loopback.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

struct AnswerOk final : Handler {
  base::Task<void> ServeHTTP(ResponseWriter& w, Request&) override { co_await w.Write("ok"); }
};

// The kernel's calls, with an accept that fails with EINVAL on demand: the error of a
// socket that no longer listens, which ends serving.
class FailingAccept final : public SocketIo {
 public:
  std::atomic<bool> fail{false};
  std::atomic<int> failures{0};

  int Accept(int fd, sockaddr_in6& peer) override {
    if (fail.load()) {
      ++failures;
      errno = EINVAL;
      return -1;
    }
    return KernelIo().Accept(fd, peer);
  }
  ssize_t Recv(int fd, char* data, size_t size) override { return KernelIo().Recv(fd, data, size); }
  ssize_t Send(int fd, const iovec* pieces, size_t count, bool more) override {
    return KernelIo().Send(fd, pieces, count, more);
  }
  ssize_t SendFile(int fd, int file, off_t* offset, size_t size) override {
    return KernelIo().SendFile(fd, file, offset, size);
  }
  void ShutdownWrite(int fd) override { KernelIo().ShutdownWrite(fd); }
  void Close(int fd) override { KernelIo().Close(fd); }
};

// One request and its whole answer ("ok" as the body), or what came before a failure.
std::string ask(int fd) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return "";
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  return answer;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A fatal accept error ends serving: the error comes back once, the connections already
// open are still served, and no worker is left waking on the socket, even one that lives
// on elsewhere (here a copy, as a service manager keeps) with a client waiting on it.
TEST(ServerTest, FatalAcceptErrorEndsServingCleanly) {
  uint16_t port = 0;
  int listenFd = testing_support::ListenOnLoopback(port);
  ASSERT_GE(listenFd, 0);
  const int kept = ::dup(listenFd);

  // Workers never stop: the server and what it uses live as long as the process, and
  // are never destroyed under them at its exit.
  static AnswerOk& handler = *new AnswerOk;
  static FailingAccept& io = *new FailingAccept;
  static Server* server = new Server(handler, 2, io);
  std::string error;
  std::thread serving(
      [&] { error = server->Serve(listenFd, "127.0.0.1:" + std::to_string(port)); });

  int open = testing_support::ConnectToLoopback(port);
  ASSERT_GE(open, 0);
  EXPECT_NE(ask(open).find("\r\n\r\nok"), std::string::npos);

  io.fail = true;
  int refused = testing_support::ConnectToLoopback(port);
  serving.join();
  EXPECT_EQ(error, "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");

  // A client waits on the copy of the socket that is still listening.
  int waiting = testing_support::ConnectToLoopback(port);
  ASSERT_GE(waiting, 0);
  const int failuresAfterStop = io.failures.load();
  const double before = cpuSeconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpuSeconds() - before, 0.1) << "a worker spins on the listening socket";
  EXPECT_EQ(io.failures.load(), failuresAfterStop) << "accepting went on after the end";

  EXPECT_NE(ask(open).find("\r\n\r\nok"), std::string::npos) << "the open connection was dropped";

  for (int fd : {open, refused, waiting, kept}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace httpserver
