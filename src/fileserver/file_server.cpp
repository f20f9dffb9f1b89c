#include "fileserver/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "fileserver/conditional.h"
#include "fileserver/content.h"
#include "fileserver/errors.h"
#include "fileserver/listing.h"
#include "fileserver/preconditions.h"
#include "httpserver/url.h"
#include "utils/gzip.h"

namespace fileserver {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// O_NONBLOCK: a FIFO in the tree must not hold the worker thread in open(2).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A path of the usual length kept in place; only a long one goes to the heap.
class PathText {
 public:
  void Assign(std::string_view head, std::string_view tail = {}) {
    size_ = head.size() + tail.size();
    if (size_ < kInlineBytes) {
      head.copy(inline_, head.size());
      tail.copy(inline_ + head.size(), tail.size());
      inline_[size_] = '\0';
    } else {
      long_.assign(head).append(tail);
    }
  }
  const char* CStr() const { return size_ < kInlineBytes ? inline_ : long_.c_str(); }
  std::string_view View() const { return {CStr(), size_}; }

 private:
  static constexpr size_t kInlineBytes = 256;
  char inline_[kInlineBytes] = {};
  size_t size_ = 0;
  std::string long_;
};

struct OpenedFile {
  base::UniqueFd fd;
  struct stat info {};
  PathText path;  // the joined path that was opened (empty when never tried)
  std::error_code error;
  bool openFailed = false;  // the failure came from open, not from fstat
};

// `path` cleaned, as the request path cleaning does (rooted, no trailing '/'). A path
// that is already clean, the usual case, costs no second string.
std::string_view cleaned(std::string_view path, std::string& storage) {
  if (httpserver::IsCleanPath(path)) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
  }
  storage = httpserver::CleanPath(path);
  return storage;
}

// The cleaned `root` joined with the clean rooted `name`: what cleaning the two joined
// by '/' gives, without cleaning again.
void joinUnderRoot(PathText& out, std::string_view root, std::string_view name) {
  if (name == "/") {
    out.Assign(root);
  } else if (root == ".") {
    out.Assign(name.substr(1));
  } else if (root == "/") {
    out.Assign(name);
  } else {
    out.Assign(root, name);
  }
}

// Opens the resource `name` (rooted, cleaned) under `root` (cleaned) and reads its
// information.
OpenedFile openResource(const std::string& root, std::string_view name) {
  OpenedFile file;
  if (name.find('\0') != std::string_view::npos) {
    // Could never name a file; not worth examining either.
    file.error = std::make_error_code(std::errc::invalid_argument);
    file.openFailed = true;
    return file;
  }
  joinUnderRoot(file.path, root, name);
  file.fd.Reset(::open(file.path.CStr(), kOpenFlags));
  if (!file.fd.Valid()) {
    file.error = base::LastError();
    file.openFailed = true;
    return file;
  }
  if (::fstat(file.fd.Get(), &file.info) != 0) file.error = base::LastError();
  return file;
}

base::Task<void> answerOpenFailure(httpserver::ResponseWriter& w, const OpenedFile& file) {
  std::error_code error = file.openFailed ? ExamineOpenError(file.error, file.path.View()) : file.error;
  ErrorAnswer answer = AnswerForError(error);
  co_await httpserver::Error(w, answer.text, answer.status);
}

// The last element of a path: trailing '/' removed, then what follows the last '/';
// "/" when nothing is left.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The relative Location of a canonical-path redirect. Names are written as they are,
// except for the bytes that would change what the reference means: control bytes (a
// name may hold CR LF) could break the header block, and '%', '?' and '#' would be read
// as an escape, a query or a fragment (RFC 3986 3.3). A ':' in the first segment would
// make it a scheme, so "./" goes in front (RFC 3986 4.2).
std::string locationFor(std::string_view target, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  std::string_view firstSegment = target.substr(0, target.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) location = "./";
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '?' || c == '#') {
      location.append(1, '%').append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    } else {
      location += static_cast<char>(c);
    }
  }
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  return location;
}

void redirect(httpserver::ResponseWriter& w, const httpserver::Request& r,
              std::string_view target) {
  w.Header().Set("Location", locationFor(target, r.rawQuery));
  w.WriteHeader(301);
}

ModTime modTimeOf(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// Whether a kept answer could stand for this request: a whole-file answer (no Range),
// under the file's own type.
bool mayAnswerFromMemory(httpserver::ResponseWriter& w, const httpserver::Request& r,
                         std::string_view name) {
  return r.Header("Range").empty() && !w.Header().Has("Content-Type") &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

FileServer::FileServer(std::string root, CacheLimits limits)
    : root_(httpserver::CleanRelativePath(root.empty() ? "." : root)),
      fills_(limits.fillBudgetBytes),
      cache_(limits) {}

base::Task<void> FileServer::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The request path: as sent, decoded, uncleaned, trailing '/' kept.
  std::string rooted;
  std::string_view requestPath = r.path;
  if (!requestPath.starts_with('/')) requestPath = rooted.assign("/").append(r.path);
  std::string cleanStorage;
  const std::string_view name = cleaned(requestPath, cleanStorage);

  // Index pages are only ever served under their directory's URL, so the two forms
  // cannot diverge; decided before anything on disk is looked at.
  if (requestPath.ends_with(kIndexPage)) {
    redirect(w, r, "./");
    co_return;
  }

  // One stat tells whether a kept answer still holds; the file is opened only when not.
  utils::CompressingWriter* compressing = dynamic_cast<utils::CompressingWriter*>(&w);
  const BodyKind kind = compressing ? BodyKind::kGzip : BodyKind::kPlain;
  if (!requestPath.ends_with('/') && mayAnswerFromMemory(w, r, name)) {
    PathText path;
    joinUnderRoot(path, root_, name);
    if (auto kept = cache_.Find(path.View(), kind)) {
      struct stat st {};
      if (::stat(path.CStr(), &st) == 0 && FileKey::Of(st) == kept->key) {
        co_await ServeKept(w, r, *kept, compressing);
        co_return;
      }
      cache_.Forget(path.View(), kind, kept.get());
    }
  }

  OpenedFile file = openResource(root_, name);
  if (file.error) {
    co_await answerOpenFailure(w, file);
    co_return;
  }

  // Relative links in a listing only resolve against a path ending in '/', and a
  // file's URL must not end in one.
  bool isDir = S_ISDIR(file.info.st_mode);
  bool slashed = requestPath.ends_with('/');
  if (isDir && !slashed) {
    redirect(w, r, std::string(lastElement(requestPath)) + "/");
    co_return;
  }
  if (!isDir && slashed) {
    redirect(w, r, "../" + std::string(lastElement(requestPath)));
    co_return;
  }

  if (!isDir) {
    FileInfo info{lastElement(file.path.View()), file.info.st_size, modTimeOf(file.info)};
    Keeping keeping{cache_, fills_, file.path.View(), FileKey::Of(file.info)};
    co_await ServeContent(w, r, file.fd.Get(), info, keeping, compressing);
    co_return;
  }

  // The directory stays open (in `file`) while its index page answers. An index.html
  // that is itself a directory is no page; the directory is listed then.
  std::string indexName(name);
  while (indexName.ends_with('/')) indexName.pop_back();
  indexName += kIndexPage;
  OpenedFile index = openResource(root_, indexName);
  if (!index.error && !S_ISDIR(index.info.st_mode)) {
    FileInfo info{lastElement(index.path.View()), index.info.st_size, modTimeOf(index.info)};
    // Index pages are looked up through their directory, never by a stat of their own
    // path, so they are not kept.
    Keeping keeping{cache_, fills_, {}, FileKey::Of(index.info)};
    co_await ServeContent(w, r, index.fd.Get(), info, keeping, compressing);
    co_return;
  }

  ModTime modtime = modTimeOf(file.info);
  if (CheckIfModifiedSince(r, modtime) == Condition::kFalse) {
    WriteNotModified(w);
    co_return;
  }
  SetLastModified(w, modtime);
  co_await ServeListing(w, file.fd.Get(), file.path.View());
}

}  // namespace fileserver
