// RFC 2045 5.1 media type syntax:
//   type ["/" subtype] *(";" attribute "=" value),  value := token / quoted-string
// with linear white space allowed between the parts.
#include "mediatype/media_type_syntax.h"

#include "base/text.h"

namespace mediatype {
namespace {

constexpr std::string_view kDelimiters = "()<>@,;:\\\"/[]?=";
constexpr unsigned char kFirstNonControl = 0x21;
constexpr unsigned char kDelete = 0x7F;

bool isTokenChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= kFirstNonControl && byte < kDelete &&
         kDelimiters.find(c) == std::string_view::npos;
}

/// Reads the media type text front to back; every read skips the white space before it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool AtEnd() { return skipSpace(), rest_.empty(); }

  bool Consume(char c) {
    skipSpace();
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  /// The token at the cursor, empty when there is none.
  std::string_view Token() {
    skipSpace();
    size_t length = 0;
    while (length < rest_.size() && isTokenChar(rest_[length])) ++length;
    std::string_view token = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return token;
  }

  // RFC 822 3.3: qtext is any ASCII byte but '"', '\' and CR; quoted-pair is '\' and any
  // ASCII byte.
  bool QuotedString() {
    if (!Consume('"')) return false;
    for (size_t i = 0; i < rest_.size(); ++i) {
      auto byte = static_cast<unsigned char>(rest_[i]);
      if (byte > kDelete || byte == '\r') return false;
      if (byte == '"') {
        rest_.remove_prefix(i + 1);
        return true;
      }
      if (byte == '\\' && (++i == rest_.size() || static_cast<unsigned char>(rest_[i]) > kDelete)) {
        return false;
      }
    }
    return false;
  }

 private:
  void skipSpace() {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t'))
      rest_.remove_prefix(1);
  }

  std::string_view rest_;
};

// One ";" attribute "=" value; the ";" is already consumed.
bool parseParameter(Cursor& cursor, MediaType& mediaType) {
  std::string_view attribute = cursor.Token();
  if (attribute.empty() || !cursor.Consume('=')) return false;
  if (cursor.Token().empty() && !cursor.QuotedString()) return false;
  mediaType.hasCharset = mediaType.hasCharset || base::EqualFold(attribute, "charset");
  return true;
}

}  // namespace

bool MediaType::IsText() const { return !subtype.empty() && base::EqualFold(type, "text"); }

std::optional<MediaType> ParseMediaType(std::string_view text) {
  Cursor cursor(text);
  MediaType mediaType;
  mediaType.type = cursor.Token();
  if (mediaType.type.empty()) return std::nullopt;
  if (cursor.Consume('/')) {
    mediaType.subtype = cursor.Token();
    if (mediaType.subtype.empty()) return std::nullopt;
  }
  while (cursor.Consume(';')) {
    if (!parseParameter(cursor, mediaType)) return std::nullopt;
  }
  if (!cursor.AtEnd()) return std::nullopt;
  return mediaType;
}

}  // namespace mediatype
