// Runs an awaitable to completion on a private io_context (tests only).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <utility>

namespace testing_support {

template <typename Awaitable>
void RunSync(Awaitable&& aw) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::forward<Awaitable>(aw), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
