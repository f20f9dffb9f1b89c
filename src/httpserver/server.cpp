#include "httpserver/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "httpserver/connection.h"

namespace httpserver {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kFirstRetryDelay = 5ms;
constexpr std::chrono::milliseconds kMaxRetryDelay = 1s;

struct Worker {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
};

// Running out of descriptors or memory passes; accepting can go on after a pause.
bool isTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

struct Server::Impl {
  Handler& dispatcher;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next = 0;
  bool dualStack = true;

  void handOut(int fd, const sockaddr_in6& peer) {
    Worker& w = *workers[next++ % workers.size()];
    asio::post(w.context, [this, fd, peer, &w] {
      try {
        std::error_code ec;
        tcp::socket socket(w.context);
        socket.assign(dualStack ? tcp::v6() : tcp::v4(), fd, ec);
        if (!ec) {
          ServeConnection(std::move(socket), peer, dispatcher);
          return;
        }
      } catch (const std::exception&) {
        // Out of memory or descriptors: this connection is dropped, the next may do.
      }
      ::close(fd);
    });
  }

  asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, const std::string& local) {
    auto delay = std::chrono::milliseconds(0);
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
      sockaddr_in6 peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        handOut(fd, peer);
        continue;
      }
      int err = errno;
      std::error_code ec;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      std::string text = "accept tcp " + local + ": accept4: " + base::ErrnoText(err);
      if (!isTemporary(err)) co_return text;
      delay = delay.count() == 0 ? kFirstRetryDelay : std::min(delay * 2, kMaxRetryDelay);
      base::Logf("http: Accept error: %s; retrying in %v", text,
                 std::chrono::nanoseconds(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

Server::Server(Handler& dispatcher, unsigned workers) : impl_(new Impl{dispatcher, {}}) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    // The socket machinery (epoll and its wake-up descriptors) is made now, while
    // descriptors are there to be had, not at the first connection.
    tcp::socket warmUp(w->context);
    w->thread = std::thread([raw] {
      for (;;) {
        try {
          raw->context.run();
          return;
        } catch (const std::exception&) {
          // One connection's failure must not stop the others on this thread.
        }
      }
    });
    impl_->workers.push_back(std::move(w));
  }
}

Server::~Server() {
  for (auto& w : impl_->workers) {
    w->guard.reset();
    w->context.stop();
    if (w->thread.joinable()) w->thread.join();
  }
}

std::string Server::Serve(int listenFd, const std::string& localAddress) {
  asio::io_context context(1);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->dualStack = addr.ss_family == AF_INET6;
  tcp::acceptor acceptor(context);
  std::error_code ec;
  acceptor.assign(impl_->dualStack ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) {
    ::close(listenFd);
    return base::ErrorText(ec);
  }
  std::string result;
  asio::co_spawn(context, impl_->acceptLoop(acceptor, localAddress),
                 [&](std::exception_ptr e, std::string text) {
                   result = e ? "accept loop failed" : std::move(text);
                 });
  context.run();
  acceptor.close(ec);
  return result;
}

}  // namespace httpserver
