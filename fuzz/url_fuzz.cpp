// Path cleaning and URL decoding, and the escaping of listing links and redirect targets:
// everything escaped decodes to what it was, and cleaning leaves a path that cleaning
// no longer changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fileserver/listing_page.h"
#include "httpserver/url.h"

namespace {

using fuzz::Check;

// The bytes that EscapePath may leave as they are. '%' is missing because the caller deals with it
// before asking, and '?' and '#' are missing because either one would end the path part of a URL.
bool keptInPath(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Reads once from left to right and never looks again at what it has put out, so "&amp;lt;" gives
// "&lt;" and not "<". A second pass would hide text that was escaped too few times.
std::string htmlUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (auto [entity, c] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      Check(s[i] != '&', "a bare & in escaped HTML");
      out += s[i++];
    }
  }
  return out;
}

void checkEscaping(std::string_view text) {
  const std::string escaped = httpserver::EscapePath(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = escaped[i];
    if (c == '%') {
      // The bound comes first, so that neither digit is read past the end: for "%4" the test is 2
      // < 2, which fails before any digit is looked at.
      Check(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) && isUpperHex(escaped[i + 2]),
            "escape is not %XX in upper case");
      // Skips the first digit and stops on the second, which the loop's own step then passes.
      i += 2;
    } else {
      Check(keptInPath(c), "a byte that must be escaped was kept");
    }
  }
  // No '?' or '#' survives, so a query appended after "?" cannot be confused with the path.
  Check(escaped.find_first_of("?#") == std::string::npos, "escaped path holds ? or #");
  Check(httpserver::ValidEncodedPath(escaped), "escaped path is not a valid encoded path");
  // UnescapePath gives an optional, and an empty one equals no string, so a failed decode is
  // caught here as well.
  Check(httpserver::UnescapePath(escaped) == std::string(text), "escaping does not decode back");

  const std::string html = httpserver::HTMLEscape(text);
  // '&' is not searched for, since each entity begins with one; a bare '&' is found by
  // htmlUnescape instead.
  Check(html.find_first_of("<>\"'") == std::string::npos, "HTML special byte left unescaped");
  Check(htmlUnescape(html) == text, "HTML escaping does not read back");

  const std::string ascii = httpserver::EscapeNonASCII(text);
  size_t high = 0;
  for (unsigned char c : text) high += c >= 0x80;
  // A byte from 0x80 up turns into the three characters of %XX, two more than before, and the rest
  // must keep their length: the two bytes of "é" become six, 2 + 2 * 2.
  Check(ascii.size() == text.size() + 2 * high, "non-ASCII escaping has the wrong length");
  for (unsigned char c : ascii) Check(c < 0x80, "non-ASCII byte left in a Location value");
  // Text with a '%' of its own cannot be read back: "%41" is plain ASCII, passes through unescaped
  // and would decode to "A".
  if (text.find('%') == std::string_view::npos) {
    std::string lowered = ascii;  // UnescapePath reads either case
    Check(httpserver::UnescapePath(lowered) == std::string(text), "non-ASCII escaping misreads");
  }
}

void checkDecoding(std::string_view raw) {
  const std::optional<std::string> decoded = httpserver::UnescapePath(raw);
  // The rule holds in one direction only: text that decodes need not be a valid encoded path.
  if (httpserver::ValidEncodedPath(raw)) Check(decoded.has_value(), "valid encoded path fails");
  if (!decoded) return;
  Check(decoded->size() <= raw.size(), "decoding grew the text");
  // Compared as decoded text, because the escaped form may differ from the input: "%3f" and "%3F"
  // both decode to "?", but EscapePath writes upper-case digits.
  Check(httpserver::UnescapePath(httpserver::EscapePath(*decoded)) == decoded, "decode-encode-decode");
}

// Inside the path a dot segment has a slash on both sides, at the end only one before it. Names
// that merely contain dots, such as "/a..b" or "/...", do not count.
bool hasDotSegment(std::string_view p) {
  for (std::string_view seg : {"/./", "/../"}) {
    if (p.find(seg) != std::string_view::npos) return true;
  }
  return p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
}

void checkCleaning(std::string_view path) {
  const std::string clean = httpserver::CleanPath(path);
  Check(clean.starts_with('/'), "cleaned path is not rooted");
  Check(clean.find("//") == std::string::npos, "cleaned path holds //");
  Check(!hasDotSegment(clean), "cleaned path holds a dot segment");
  Check(clean == "/" || !clean.ends_with('/'), "cleaned path keeps a trailing /");
  Check(httpserver::CleanPath(clean) == clean, "cleaning is not idempotent");
  Check(httpserver::CleanPath("/" + std::string(path)) == clean, "a leading / changes the cleaning");
  // The one extra byte is the leading slash a relative path gains: "a" becomes "/a", and empty
  // input becomes "/".
  Check(clean.size() <= path.size() + 1, "cleaning grew the path");
  // No segment is made up: every segment of the result occurs in the input.
  for (size_t i = 1; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    // This looks for the bytes anywhere in the input, not for a whole segment there. The walk
    // starts after the root slash, so a result of "/" has nothing to look up.
    Check(path.find(std::string_view(clean).substr(i, j - i)) != std::string_view::npos,
          "cleaning made up a segment");
    i = j + 1;
  }

  const std::string relative = httpserver::CleanRelativePath(path);
  Check(!relative.empty(), "relative cleaning gave nothing");
  Check(httpserver::CleanRelativePath(relative) == relative, "relative cleaning is not idempotent");
  if (path.starts_with('/')) Check(relative == clean, "rooted path cleans differently");
  Check(relative.find("//") == std::string::npos, "relative cleaned path holds //");
}

// The listing page of entries named by the input: each link decodes to the entry's
// display name, each shown name reads back to it, and the entries come in byte order.
void checkListing(std::string_view text) {
  std::vector<fileserver::DirEntry> entries;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find('/', i);  // a name never holds '/'
    if (j == std::string_view::npos) j = text.size();
    std::string name(text.substr(i, j - i));
    // As a directory reports them: no NUL, and never "." or "..".
    if (!name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos) {
      // The length decides the kind, so the input reaches both: "a" is listed as a directory and
      // "ab" as a file.
      entries.push_back({name, (name.size() & 1) != 0});
    }
    i = j + 1;
  }
  // In byte order of the names (not of the shown names, which may end in "/").
  std::vector<fileserver::DirEntry> sorted = entries;
  // The sort is not stable, which does no harm: equal names have equal length, hence the same
  // isDir and the same display text.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> displays;
  for (const auto& e : sorted) displays.push_back(e.name + (e.isDir ? "/" : ""));

  // The entries go in as the input named them, unsorted, so the order seen below has to come from
  // ListingBody.
  const std::string page = fileserver::ListingBody(entries);
  std::string_view rest = page;
  Check(rest.starts_with("<pre>\n") && rest.ends_with("</pre>\n"), "listing frame");
  // Cuts the 6 bytes of the opening line and the 7 of the closing one, leaving just the entry
  // lines.
  rest = rest.substr(6, rest.size() - 6 - 7);
  for (const std::string& display : displays) {
    Check(rest.starts_with("<a href=\""), "listing line does not start with a link");
    rest.remove_prefix(9);
    // The first quote ends the href, since a quote inside the link has to appear as an entity.
    const size_t quote = rest.find('"');
    Check(quote != std::string_view::npos, "unterminated link");
    // The href is a URL path escaped once more for HTML.
    const std::string unescapedLink = htmlUnescape(rest.substr(0, quote));
    std::string_view link = unescapedLink;
    rest.remove_prefix(quote);
    Check(rest.starts_with("\">"), "link not closed by \">");
    rest.remove_prefix(2);
    const size_t end = rest.find("</a>\n");
    Check(end != std::string_view::npos, "unterminated entry");
    const std::string_view shown = rest.substr(0, end);
    rest.remove_prefix(end + 5);

    Check(htmlUnescape(shown) == display, "shown name does not read back");
    // A colon in the first segment makes a browser take what precedes it for a scheme, so "x:yz"
    // must be linked as "./x:yz". Both directions are checked: the prefix is there when needed and
    // absent otherwise.
    if (link.starts_with("./")) {
      link.remove_prefix(2);
      Check(link.substr(0, link.find('/')).find(':') != std::string_view::npos,
            "./ put before a link that needs none");
    } else {
      Check(link.substr(0, link.find('/')).find(':') == std::string_view::npos,
            "link could be read as a scheme");
    }
    Check(httpserver::UnescapePath(link) == display, "link does not decode to the name");
  }
  Check(rest.empty(), "listing holds more lines than entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkEscaping(in);
  checkDecoding(in);
  checkCleaning(in);
  // Cleans the decoded form too, where dot segments can appear that the raw text does not show:
  // "/%2e%2e/a" decodes to "/../a".
  if (auto decoded = httpserver::UnescapePath(in)) checkCleaning(*decoded);
  checkListing(in);
  return 0;
}
