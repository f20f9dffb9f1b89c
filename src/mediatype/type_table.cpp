// The extension type table: built-in entries plus the host's shared MIME-info globs2 file
// or, when there is none, its mime.types files.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mediatype/lower_case.h"
#include "mediatype/media_type_syntax.h"
#include "mediatype/mediatype.h"

namespace mediatype {
namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kReadChunkBytes = 16 * 1024;
// Extensions up to this length are lower-cased on the stack, so a lookup does not allocate.
constexpr size_t kInlineExtensionBytes = 64;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using TypeMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string_view findType(const TypeMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string_view{} : std::string_view{it->second};
}

std::string_view withoutCarriageReturn(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// Calls `onLine` with each line of the file, without its line end. A line longer than
// kMaxLineBytes is dropped whole; a read error ends the file early. False when the file
// cannot be opened.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& onLine) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return false;
  std::string line;
  bool overlong = false;  // the current line is being skipped up to its end
  auto append = [&](std::string_view part) {
    if (overlong) return;
    line.append(part);
    if (line.size() > kMaxLineBytes) overlong = true, line.clear();
  };
  auto finish = [&] {
    if (!overlong) onLine(withoutCarriageReturn(line));
    line.clear();
    overlong = false;
  };
  char chunk[kReadChunkBytes];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    std::string_view rest(chunk, got);
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      append(rest.substr(0, end));
      finish();
      rest.remove_prefix(end + 1);
    }
    append(rest);
  }
  if (!line.empty()) finish();
  return true;
}

}  // namespace

struct TypeTable::Maps {
  TypeMap exact;
  TypeMap lower;

  void addBuiltins() {
    for (auto [extension, type] : kBuiltinTypes) {
      exact.emplace(extension, type);
      lower.emplace(extension, type);
    }
  }

  // Invalid media types are ignored; text types without a charset get UTF-8.
  void add(std::string_view extension, std::string_view type) {
    std::optional<MediaType> parsed = ParseMediaType(type);
    if (!parsed) return;
    std::string stored(type);
    if (parsed->IsText() && !parsed->hasCharset) {
      stored = LowerCase(parsed->type) + "/" + LowerCase(parsed->subtype) + "; charset=utf-8";
    }
    exact.insert_or_assign(std::string(extension), stored);
    lower.insert_or_assign(LowerCase(extension), std::move(stored));
  }

  // weight:type:glob[:flags...], e.g. "50:text/markdown:*.md". The first line for an
  // extension wins, and built-in entries are never replaced from here.
  void addGlobs2Line(std::string_view line) {
    std::string_view fields[3];
    for (size_t i = 0; i < 3; ++i) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos && i < 2) return;
      fields[i] = line.substr(0, colon);
      line.remove_prefix(colon == std::string_view::npos ? line.size() : colon + 1);
    }
    auto [weight, type, glob] = fields;
    if (weight.empty() || weight.starts_with('#')) return;
    if (glob.size() < 2 || !glob.starts_with('*')) return;
    std::string_view extension = glob.substr(1);
    if (exact.contains(extension)) return;
    add(extension, type);
  }

  // type ext1 ext2 ... [# comment]. Later lines replace earlier ones, built-ins included.
  void addMimeTypesLine(std::string_view line) {
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2 || fields[0].starts_with('#')) return;
    for (size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
      add("." + std::string(fields[i]), fields[0]);
    }
  }

  static std::vector<std::string_view> splitFields(std::string_view line) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::vector<std::string_view> fields;
    for (size_t start; (start = line.find_first_not_of(kSpace)) != std::string_view::npos;) {
      line.remove_prefix(start);
      size_t end = std::min(line.find_first_of(kSpace), line.size());
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    return fields;
  }
};

TypeTable::TypeTable(const std::vector<std::string>& globs2Files,
                     const std::vector<std::string>& mimeTypesFiles)
    : maps_(new Maps) {
  maps_->addBuiltins();
  for (const std::string& path : globs2Files) {
    if (forEachLine(path, [this](std::string_view line) { maps_->addGlobs2Line(line); })) return;
  }
  for (const std::string& path : mimeTypesFiles) {
    forEachLine(path, [this](std::string_view line) { maps_->addMimeTypesLine(line); });
  }
}

TypeTable::TypeTable(TypeTable&& other) noexcept : maps_(std::exchange(other.maps_, nullptr)) {}

TypeTable::~TypeTable() { delete maps_; }

std::string_view TypeTable::Lookup(std::string_view extension) const {
  if (maps_ == nullptr || extension.empty()) return {};
  if (std::string_view type = findType(maps_->exact, extension); !type.empty()) return type;
  if (IsAscii(extension) && extension.size() <= kInlineExtensionBytes) {
    char buffer[kInlineExtensionBytes];
    return findType(maps_->lower, AsciiLowerCase(extension, buffer));
  }
  return findType(maps_->lower, LowerCase(extension));
}

std::string_view TypeByExtension(std::string_view extension) {
  // Never destroyed: request tasks may still look types up while the process exits.
  static const TypeTable* const table =
      new TypeTable({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                    {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                     "/etc/httpd/conf/mime.types"});
  return table->Lookup(extension);
}

}  // namespace mediatype
