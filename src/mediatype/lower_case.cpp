// Lower-casing of extensions: ASCII for the common case, Unicode by the C.UTF-8 locale for
// names such as ".ÄBC", decoding UTF-8 here so that invalid bytes pass through untouched.
#include "mediatype/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace mediatype {
namespace {

constexpr char32_t kMaxAscii = 0x7F;

void appendUtf8(std::string& out, char32_t codePoint) {
  auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (codePoint <= kMaxAscii) {
    put(codePoint);
  } else if (codePoint <= 0x7FF) {
    put(0xC0 | codePoint >> 6), put(0x80 | (codePoint & 0x3F));
  } else if (codePoint <= 0xFFFF) {
    put(0xE0 | codePoint >> 12), put(0x80 | (codePoint >> 6 & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | codePoint >> 18), put(0x80 | (codePoint >> 12 & 0x3F));
    put(0x80 | (codePoint >> 6 & 0x3F)), put(0x80 | (codePoint & 0x3F));
  }
}

// The process's own locale stays "C"; this one is used only here, and never freed.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t lowerCodePoint(char32_t codePoint) {
  locale_t locale = utf8Locale();
  if (locale == locale_t{}) {
    // Without the locale only ASCII letters can be lowered.
    return codePoint <= kMaxAscii ? static_cast<char32_t>(base::AsciiLower(static_cast<char>(codePoint)))
                                  : codePoint;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(codePoint), locale));
}

std::string unicodeLowerCase(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  while (!text.empty()) {
    base::Utf8Sequence decoded = base::DecodeUtf8(text);
    if (decoded.valid) {
      appendUtf8(lowered, lowerCodePoint(decoded.codePoint));
    } else {
      lowered.push_back(text[0]);
    }
    text.remove_prefix(decoded.length);
  }
  return lowered;
}

}  // namespace

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > kMaxAscii) return false;
  }
  return true;
}

std::string_view AsciiLowerCase(std::string_view text, char* buffer) {
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = base::AsciiLower(text[i]);
  return {buffer, text.size()};
}

std::string LowerCase(std::string_view text) {
  if (!IsAscii(text)) return unicodeLowerCase(text);
  std::string lowered(text.size(), '\0');
  AsciiLowerCase(text, lowered.data());
  return lowered;
}

}  // namespace mediatype
