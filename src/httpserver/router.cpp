#include "httpserver/router.h"

#include <algorithm>

#include "httpserver/url.h"

namespace httpserver {
namespace {

base::Task<void> cleaningRedirect(ResponseWriter& w, Request& r) {
  std::string target = EscapePath(CleanRequestPath(r.path));
  if (!r.rawQuery.empty()) target.append("?").append(r.rawQuery);
  w.Header().Set("Location", EscapeNonASCII(target));
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    co_await w.Write("<a href=\"" + HTMLEscape(target) + "\">Moved Permanently</a>.\n\n");
  }
}

// Requests for "*" never reach a handler: OPTIONS is answered here, the rest refused.
base::Task<void> asteriskAnswer(ResponseWriter& w, Request& r) {
  if (r.method == "OPTIONS") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    co_return;
  }
  if (r.AtLeast(1, 1)) w.Header().Set("Connection", "close");
  w.WriteHeader(400);
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  std::string clean = CleanPath(path);
  if (!path.empty() && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::error_code Router::Handle(std::string pattern, std::unique_ptr<Handler> handler) {
  // Replacing the first handler would free it under its subtree entry.
  if (exact_.contains(pattern)) return std::make_error_code(std::errc::file_exists);
  Handler* raw = handler.get();
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(pattern, raw);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  exact_.emplace(std::move(pattern), std::move(handler));
  return {};
}

Handler* Router::Match(std::string_view path) const {
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return it->second.get();
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.substr(0, prefix.size()) == prefix) return handler;
  }
  return nullptr;
}

// Not a coroutine itself: it hands back the task of the answer it chose, so that a
// request costs one frame less.
base::Task<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.target == "*") return asteriskAnswer(w, r);
  if (r.method != "CONNECT" && !IsCleanPath(r.path)) return cleaningRedirect(w, r);
  Handler* handler = Match(r.path);
  if (handler == nullptr) return Error(w, "404 page not found", 404);
  return handler->ServeHTTP(w, r);
}

}  // namespace httpserver
