// The route table and the dispatcher: path cleaning with its redirect, exact and subtree
// patterns, the router's own answers for "*" targets and unknown paths.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpserver/response_writer.h"

namespace httpserver {

/// The router's cleaning: rooted, lexically clean, a trailing '/' kept.
std::string CleanRequestPath(std::string_view path);

class Router final : public Handler {
 public:
  /// Registers `handler` for `pattern`; a pattern ending in '/' matches its subtree.
  /// Registration happens before serving starts; the table is only read afterwards.
  /// A pattern that is already taken is refused (file_exists) and the table keeps its
  /// first handler.
  [[nodiscard]] std::error_code Handle(std::string pattern, std::unique_ptr<Handler> handler);

  /// Dispatches one request.
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  /// The handler for a clean path, or nullptr.
  Handler* Match(std::string_view path) const;

 private:
  std::unordered_map<std::string, std::unique_ptr<Handler>> exact_;
  std::vector<std::pair<std::string, Handler*>> subtrees_;  // longest first
};

}  // namespace httpserver
