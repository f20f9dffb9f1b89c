#include "httpserver/server.h"

#include <unistd.h>

#include <new>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "httpserver/accept_state.h"
#include "httpserver/worker.h"

namespace httpserver {
namespace {

// Room for one more worker, asked for before the worker is made ready to serve.
std::error_code reserve(std::vector<std::unique_ptr<Worker>>& workers) {
  try {
    workers.reserve(workers.size() + 1);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void logFewerWorkers(size_t started, unsigned wanted, std::error_code why) {
  try {
    base::Logf("http: %d of %d workers started: %s", started, wanted, base::ErrorText(why));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

struct Server::Impl {
  Handler& dispatcher;
  unsigned workers;
  SocketIo& io;
  AcceptState shared;
  std::string local;
  std::vector<std::unique_ptr<Worker>> running;
};

Server::Server(Handler& dispatcher, unsigned workers) : Server(dispatcher, workers, KernelIo()) {}

Server::Server(Handler& dispatcher, unsigned workers, SocketIo& io)
    : impl_(new Impl{dispatcher,
                     workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers,
                     io, {}, {}, {}}) {}

// Workers never stop: once serving, a server lives as long as its process.
Server::~Server() {
  if (!impl_->running.empty()) (void)impl_.release();
}

std::string Server::Serve(int listenFd, const std::string& localAddress) {
  impl_->local = localAddress;
  // Fewer workers than cores still serve; only a server without any fails, as when it
  // cannot listen.
  std::error_code failure;
  for (unsigned i = 0; i < impl_->workers && !failure; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker(
        impl_->dispatcher, impl_->io, impl_->shared, listenFd, impl_->local, i));
    if (worker == nullptr) {
      failure = std::make_error_code(std::errc::not_enough_memory);
    } else if (!(failure = worker->Open()) && !(failure = reserve(impl_->running))) {
      impl_->running.push_back(std::move(worker));
    }
  }
  // The threads last, once every worker that could be made is ready: one that cannot
  // start is dropped with those after it, and the others serve.
  size_t started = 0;
  for (; started < impl_->running.size(); ++started) {
    if (std::error_code ec = impl_->running[started]->Start()) {
      failure = ec;
      break;
    }
  }
  impl_->running.resize(started);  // those never started close their loops
  if (started == 0) {
    ::close(listenFd);
    return "http: no worker started: " + base::ErrorText(failure);
  }
  // The threads wait until they know each other: a burst is spread over those serving.
  for (auto& w : impl_->running) w->SetPeers(impl_->running);
  for (auto& w : impl_->running) w->Go();
  if (failure) logFewerWorkers(started, impl_->workers, failure);
  std::string error = impl_->shared.WaitForFailure();
  // No worker may touch the number once it is closed, nor wait on the socket, which
  // may live on in another process (a service manager holds its own copy).
  impl_->shared.Close();
  for (auto& w : impl_->running) w->DetachListener();
  ::close(listenFd);
  return error;
}

}  // namespace httpserver
