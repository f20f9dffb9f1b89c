// libFuzzer target: the escaping of names in directory listings and in redirects. Every
// name must come back unchanged from the listing (the href HTML-decoded and then
// percent-decoded, the shown text HTML-decoded), from the router's cleaning redirect,
// and from the file server's canonical-path redirects.
//
// Input: one flag byte (directory bits, method, query, whether to go to disk), then names separated
// by the byte 0x01. The pure listing takes any bytes; a few names that a directory can hold are
// also created in a temporary directory, listed and requested through the file server.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/recorder.h"
#include "base/logger.h"
#include "base/task.h"
#include "fileserver/file_server.h"
#include "fileserver/listing.h"
#include "fuzz_support.h"
#include "httpserver/router.h"
#include "httpserver/url.h"

namespace {

using fileserver::DirEntry;
using fuzz::Check;

// Entries made on disk for one input, and names fed to the pure listing.
constexpr size_t kMaxDiskEntries = 6;
constexpr size_t kMaxNames = 64;
constexpr size_t kMaxNameBytes = 255;  // NAME_MAX

std::optional<std::string> htmlDecode(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  while (!s.empty()) {
    if (s[0] != '&') {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.starts_with(entity)) {
        out += c;
        s.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;  // a bare '&' would be read as an entity
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  auto decoded = httpserver::UnescapePath(s);
  Check(decoded.has_value(), "bad percent escape");
  return *decoded;
}

bool firstSegmentHasColon(std::string_view s) {
  return s.substr(0, s.find('/')).find(':') != std::string_view::npos;
}

// Link bytes: what a URL path keeps unescaped, and %XX.
void checkLinkBytes(std::string_view link) {
  for (size_t i = 0; i < link.size(); ++i) {
    unsigned char c = link[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
    if (c == '%') {
      Check(i + 2 < link.size() && httpserver::HexDigitValue(link[i + 1]) >= 0 &&
                httpserver::HexDigitValue(link[i + 2]) >= 0 &&
                !(link[i + 1] >= 'a' && link[i + 1] <= 'f') &&
                !(link[i + 2] >= 'a' && link[i + 2] <= 'f'),
            "link escape is not %XX in upper case");
      i += 2;
      continue;
    }
    Check(plain, "link holds a byte that must be escaped");
  }
}

// Takes the listing apart row by row; returns the display names in row order.
std::vector<std::string> parseListing(std::string_view body) {
  std::vector<std::string> shown;
  Check(body.starts_with("<pre>\n"), "listing does not open with <pre>");
  Check(body.ends_with("</pre>\n"), "listing does not end with </pre>");
  body = body.substr(6, body.size() - 6 - 7);
  while (!body.empty()) {
    Check(body.starts_with("<a href=\""), "row does not begin with a link");
    body.remove_prefix(9);
    size_t quote = body.find('"');
    Check(quote != std::string_view::npos, "href not closed");
    std::string_view href = body.substr(0, quote);
    body.remove_prefix(quote);
    Check(body.starts_with("\">"), "href not followed by \">");
    body.remove_prefix(2);
    size_t end = body.find("</a>\n");
    Check(end != std::string_view::npos, "row without </a>");
    std::string_view text = body.substr(0, end);
    body.remove_prefix(end + 5);

    for (char c : href) Check(c != '<' && c != '>' && c != '\'', "raw markup in an href");
    for (char c : text)
      Check(c != '<' && c != '>' && c != '"' && c != '\'', "raw markup in a name");
    auto link = htmlDecode(href);
    auto name = htmlDecode(text);
    Check(link && name, "bare '&' in a row");
    std::string_view l = *link;
    if (*name == "*") {
      Check(l == "*", "the name * is not linked as *");
    } else {
      checkLinkBytes(l);
      Check(!firstSegmentHasColon(l), "link readable as a scheme");
      if (firstSegmentHasColon(*name)) {
        Check(l.starts_with("./"), "no ./ in front of a link whose first segment holds ':'");
        l.remove_prefix(2);
      }
      Check(percentDecode(l) == *name, "href does not decode to the name");
    }
    shown.push_back(*name);
  }
  return shown;
}

std::vector<std::string> expectedRows(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> rows;
  for (const DirEntry& e : entries) rows.push_back(e.isDir ? e.name + "/" : e.name);
  return rows;
}

// The router answers an unclean path with a redirect to its clean form.
void checkCleaningRedirect(std::string_view path, std::string_view rawQuery,
                           std::string_view method) {
  httpserver::Router router;
  httpserver::Request r;
  r.method = method;
  r.target = "/";
  r.path = std::string(path);
  r.rawQuery = rawQuery;
  testing_support::ResponseRecorder w;
  base::RunInline(router.ServeHTTP(w, r));
  const std::string clean = httpserver::CleanRequestPath(path);
  if (clean == path) {
    Check(w.status == 404, "a clean path without a route is not 404");
    return;
  }
  Check(w.status == 301, "an unclean path is not redirected");
  std::string_view location = w.Result().Get("Location");
  for (unsigned char c : location)
    Check(c > 0x20 && c < 0x7f, "Location holds a raw control, blank or non-ASCII byte");
  Check(!location.starts_with("//"), "Location reads as another host");
  size_t q = location.find('?');
  Check(location.find('#') == std::string_view::npos, "Location holds a fragment");
  Check(percentDecode(location.substr(0, q)) == clean,
        "Location does not decode to the clean path");
  if (!rawQuery.empty()) Check(q != std::string_view::npos, "the query was dropped");
  if (method == "GET") {
    const std::string prefix = "<a href=\"";
    Check(std::string_view(w.body).starts_with(prefix), "redirect body without a link");
    size_t end = w.body.find('"', prefix.size());
    Check(end != std::string::npos, "redirect link not closed");
    auto href = htmlDecode(std::string_view(w.body).substr(prefix.size(), end - prefix.size()));
    Check(href.has_value(), "bare '&' in the redirect link");
    Check(percentDecode(std::string_view(*href).substr(0, href->find('?'))) == clean,
          "redirect link does not decode to the clean path");
  }
}

// The file server's relative redirects: "name/" for a directory, "../name" for a file.
void checkFileRedirect(fileserver::FileServer& server, std::string_view requestPath,
                       std::string_view rawQuery, std::string_view expected) {
  httpserver::Request r;
  r.method = "GET";
  r.target = "/";
  r.path = std::string(requestPath);
  r.rawQuery = rawQuery;
  testing_support::ResponseRecorder w;
  base::RunInline(server.ServeHTTP(w, r));
  Check(w.status == 301, "no canonical-path redirect");
  std::string_view location = w.Result().Get("Location");
  for (unsigned char c : location) Check(c >= 0x20 && c != 0x7f, "Location holds a control byte");
  size_t q = location.find('?');
  Check(location.find('#') == std::string_view::npos, "Location holds a fragment");
  std::string_view target = location.substr(0, q);
  Check(!firstSegmentHasColon(target), "Location readable as a scheme");
  if (firstSegmentHasColon(expected)) {
    Check(target.starts_with("./"), "no ./ in front of a Location whose first segment holds ':'");
    target.remove_prefix(2);
  }
  Check(percentDecode(target) == expected, "Location does not decode to the name");
  Check(rawQuery.empty() ? q == std::string_view::npos : location.substr(q + 1) == rawQuery,
        "query not carried over unchanged");
}

// The directory's path lives in a plain array: it must outlive every static destructor,
// since it is removed at exit.
char scratchPath[64];

void removeScratch() { ::rmdir(scratchPath); }

std::string_view scratchDir() {
  if (scratchPath[0] == '\0') {
    // Memory-backed when the system has it: entries come and go with every input.
    std::snprintf(scratchPath, sizeof scratchPath, "/dev/shm/listing_fuzz.XXXXXX");
    if (::mkdtemp(scratchPath) == nullptr) {
      std::snprintf(scratchPath, sizeof scratchPath, "/tmp/listing_fuzz.XXXXXX");
      Check(::mkdtemp(scratchPath) != nullptr, "mkdtemp failed");
    }
    std::atexit(removeScratch);
  }
  return scratchPath;
}

bool fitsDirectory(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name != "index.html" && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void checkOnDisk(const std::vector<DirEntry>& entries, std::string_view rawQuery) {
  const std::string root(scratchDir());
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(dirfd >= 0, "cannot open the scratch directory");
  std::vector<DirEntry> made;
  for (const DirEntry& e : entries) {
    int rc = e.isDir ? ::mkdirat(dirfd, e.name.c_str(), 0755)
                     : ::close(::openat(dirfd, e.name.c_str(),
                                        O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (rc == 0) made.push_back(e);
  }

  fileserver::FileServer server(root);
  // The root listing shows exactly the entries made.
  {
    httpserver::Request r;
    r.method = "GET";
    r.target = "/";
    r.path = "/";
    testing_support::ResponseRecorder w;
    base::RunInline(server.ServeHTTP(w, r));
    Check(w.status == 200, "listing of the scratch directory failed");
    Check(parseListing(w.body) == expectedRows(made), "listing rows differ from the directory");
  }
  for (const DirEntry& e : made) {
    if (e.isDir) {
      checkFileRedirect(server, "/" + e.name, rawQuery, e.name + "/");
    } else {
      checkFileRedirect(server, "/" + e.name + "/", rawQuery, "../" + e.name);
    }
  }

  for (const DirEntry& e : made) {
    Check(::unlinkat(dirfd, e.name.c_str(), e.isDir ? AT_REMOVEDIR : 0) == 0, "cannot clean up");
  }
  ::close(dirfd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> names;
  while (names.size() < kMaxNames) {
    size_t sep = rest.find('\x01');
    names.emplace_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  // Directory or file by the flag bits, one per name.
  std::vector<DirEntry> entries;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(names[i]).second) continue;  // a directory holds each name once
    entries.push_back(DirEntry{names[i], ((flags >> (i % 8)) & 1) != 0});
  }

  Check(parseListing(fileserver::ListingBody(entries)) == expectedRows(entries),
        "listing rows differ from the entries");

  const std::string_view query =
      (flags & 0x80) ? std::string_view("a=1&b=%2F") : std::string_view();
  for (const std::string& name : names) {
    checkCleaningRedirect("/" + name, query, (flags & 0x40) ? "GET" : "HEAD");
    checkCleaningRedirect(name, query, "GET");
  }

  std::vector<DirEntry> disk;
  for (const DirEntry& e : entries) {
    if (disk.size() < kMaxDiskEntries && fitsDirectory(e.name)) disk.push_back(e);
  }
  // Every other input only: the file system is the slow part.
  if ((flags & 0x20) && !disk.empty()) checkOnDisk(disk, query);
  return 0;
}
