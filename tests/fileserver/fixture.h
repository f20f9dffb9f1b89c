// Test helpers for the file server: a scratch directory tree made at test time, and a
// way to send one request through a handler and keep what it answered.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/header.h"
#include "httpserver/request.h"
#include "httpserver/url.h"
#include "support/coro.h"
#include "support/recorder.h"

namespace fileserver::testutil {

/// A directory under /tmp, removed with everything in it when the object goes.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/meridian-fs-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made ? made : "";
  }
  ~TempTree() {
    // Give back every permission taken away, or the walk below could not enter.
    for (const std::string& path : locked_) ::chmod(path.c_str(), 0755);
    if (root_.empty()) return;
    ::nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  void File(std::string_view relative, std::string_view content) {
    std::string path = Path(relative);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  void Dir(std::string_view relative) {
    ASSERT_EQ(::mkdir(Path(relative).c_str(), 0755), 0) << relative;
  }
  void Symlink(std::string_view target, std::string_view relative) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), Path(relative).c_str()), 0) << relative;
  }
  void Fifo(std::string_view relative) {
    ASSERT_EQ(::mkfifo(Path(relative).c_str(), 0644), 0) << relative;
  }
  void SetMtime(std::string_view relative, int64_t seconds, long nanos) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  /// Takes every permission from `relative`; they are given back before removal.
  void Lock(std::string_view relative) {
    std::string path = Path(relative);
    EXPECT_EQ(::chmod(path.c_str(), 0), 0);
    locked_.push_back(path);
  }

 private:
  std::string root_;
  std::vector<std::string> locked_;
};

/// One request as a test states it.
struct Call {
  std::string method = "GET";
  std::string target;  // path and query, percent-encoded as a client sends them
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::vector<std::pair<std::string, std::string>> presetResponse = {};
};

/// What the handler answered.
struct Answer {
  int status = 0;
  httpserver::HeaderMap header;
  std::string body;

  std::string_view Get(std::string_view name) const { return header.Get(name); }
  bool Has(std::string_view name) const { return header.Has(name); }
};

inline Answer Serve(httpserver::Handler& handler, const Call& call) {
  httpserver::Request r;
  r.method = call.method;
  std::string_view target = call.target;
  size_t query = target.find('?');
  r.rawPath = target.substr(0, query);
  auto decoded = httpserver::UnescapePath(r.rawPath);
  EXPECT_TRUE(decoded.has_value()) << call.target;
  r.path = decoded.value_or("");
  r.target = target;
  if (query != std::string_view::npos) {
    r.rawQuery = target.substr(query + 1);
    r.forceQuery = true;
  }
  for (const auto& [name, value] : call.fields) r.fields.push_back({name, value});

  testing_support::ResponseRecorder recorder;
  for (const auto& [name, value] : call.presetResponse) recorder.Header().Set(name, value);
  testing_support::RunSync(handler.ServeHTTP(recorder, r));
  return Answer{recorder.status, recorder.Result(), recorder.body};
}

}  // namespace fileserver::testutil
