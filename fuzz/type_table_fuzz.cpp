// fuzz-flags: -max_len=4096
// The type table's line parsers: the input is read once as a globs2 file and once as a
// mime.types file, and every extension named in it must look up to what a plain model
// of the two formats says: first valid globs2 line wins and never over a built-in entry;
// in mime.types the last line wins, built-ins included.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "mediatype/lower_case.h"
#include "mediatype/media_type_syntax.h"
#include "mediatype/mediatype.h"

namespace {

using fuzz::Check;
using Model = std::map<std::string, std::string>;

const Model kBuiltins = {
    {".avif", "image/avif"},         {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},           {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},          {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},   {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},     {".png", "image/png"},
    {".svg", "image/svg+xml"},       {".wasm", "application/wasm"},
    {".webp", "image/webp"},         {".xml", "text/xml; charset=utf-8"},
};

// The input as a file the table can open by name; rewritten for every run.
const std::string& inputFile(std::string_view content) {
  static const int fd = memfd_create("type-table-input", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Check(fd >= 0 && ftruncate(fd, 0) == 0, "memfd");
  Check(pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()),
        "memfd write");
  return path;
}

// Lines as the table reads them: cut at LF, one CR before it dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// The type as stored: text types without a charset get "; charset=utf-8"; nullopt when
// the text is no media type.
std::optional<std::string> stored(std::string_view type) {
  auto parsed = mediatype::ParseMediaType(type);
  if (!parsed) return std::nullopt;
  if (parsed->IsText() && !parsed->hasCharset) {
    return mediatype::LowerCase(parsed->type) + "/" + mediatype::LowerCase(parsed->subtype) +
           "; charset=utf-8";
  }
  return std::string(type);
}

struct Expected {
  Model exact = kBuiltins;
  Model lower = kBuiltins;
  void Add(const std::string& extension, const std::string& type) {
    exact[extension] = type;
    lower[mediatype::LowerCase(extension)] = type;
  }
};

Expected globs2Model(std::string_view text) {
  Expected e;
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      size_t colon = line.find(':', at);
      fields.push_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (fields.size() < 3 || fields[0].empty() || fields[0].starts_with('#')) continue;
    if (fields[2].size() < 2 || !fields[2].starts_with('*')) continue;
    const std::string extension(fields[2].substr(1));
    if (e.exact.contains(extension)) continue;
    if (auto type = stored(fields[1])) e.Add(extension, *type);
  }
  return e;
}

Expected mimeTypesModel(std::string_view text) {
  Expected e;
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> fields;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    for (size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;
         at = line.find_first_not_of(kSpace, at)) {
      size_t end = std::min(line.find_first_of(kSpace, at), line.size());
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    auto type = stored(fields[0]);
    for (size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
      if (type) e.Add("." + std::string(fields[i]), *type);
    }
  }
  return e;
}

void compare(const mediatype::TypeTable& table, const Expected& e) {
  for (const auto& [extension, type] : e.exact) {
    Check(table.Lookup(extension) == type, "an extension looks up to another type");
  }
  for (const auto& [extension, type] : e.lower) {
    if (e.exact.contains(extension)) continue;
    Check(table.Lookup(extension) == type, "a lower-case extension looks up to another type");
  }
  Check(table.Lookup("").empty(), "the empty extension has a type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& path = inputFile(in);
  compare(mediatype::TypeTable({path}, {}), globs2Model(in));
  // mime.types files are read only when no globs2 file opens.
  compare(mediatype::TypeTable({"/nonexistent/globs2", ""}, {path, path}), mimeTypesModel(in));
  return 0;
}
