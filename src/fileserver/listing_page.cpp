#include "fileserver/listing_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "httpserver/url.h"

namespace fileserver {
namespace {

// Room for many entries per getdents64 call; one name takes at most ~280 bytes.
constexpr size_t kDirentBufferBytes = 32 * 1024;

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Whether the entry is a directory, asking the file system only when the directory
// read could not tell. nullopt when the entry vanished in between.
std::optional<bool> entryIsDirectory(int dirfd, const char* name, unsigned char type,
                                     std::error_code& error) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) error = lastError();
    return std::nullopt;
  }
  return S_ISDIR(st.st_mode);
}

// The href of an entry: escaped as a URL path, and kept from reading as a scheme.
std::string linkFor(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string link = httpserver::EscapePath(displayName);
  // RFC 3986 4.2: a first segment holding ':' would be taken for a scheme.
  std::string_view firstSegment = std::string_view(link).substr(0, link.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) link.insert(0, "./");
  return httpserver::HTMLEscape(link);
}

}  // namespace

std::error_code ReadDirectory(int dirfd, std::vector<DirEntry>& entries) {
  auto buffer = std::make_unique<std::byte[]>(kDirentBufferBytes);
  for (;;) {
    ssize_t n = ::getdents64(dirfd, buffer.get(), kDirentBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    for (ssize_t offset = 0; offset < n;) {
      // The kernel pads every record to an 8-byte boundary of an aligned buffer.
      auto* record = reinterpret_cast<const struct dirent64*>(buffer.get() + offset);
      offset += record->d_reclen;
      const char* name = record->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      std::error_code error;
      auto isDir = entryIsDirectory(dirfd, name, record->d_type, error);
      if (error) return error;
      if (isDir) entries.push_back(DirEntry{name, *isDir});
    }
  }
}

std::string ListingBody(std::vector<DirEntry> entries) {
  // std::string compares as unsigned bytes, so "B" sorts before "a" and UTF-8 last.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const DirEntry& entry : entries) {
    std::string display = entry.name;
    if (entry.isDir) display += '/';
    body.append("<a href=\"").append(linkFor(display)).append("\">");
    body.append(httpserver::HTMLEscape(display)).append("</a>\n");
  }
  body += "</pre>\n";
  return body;
}

}  // namespace fileserver
