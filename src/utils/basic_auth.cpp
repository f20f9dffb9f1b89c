#include "utils/basic_auth.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "httpserver/header.h"

namespace utils {
namespace {

constexpr std::string_view kBasicPrefix = "Basic ";

constexpr char kPad = '=';
constexpr size_t kGroupChars = 4;
constexpr uint8_t kNotInAlphabet = 0xFF;

// RFC 4648 4: the standard alphabet, '+' and '/' as the last two digits.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = makeDecodeTable();

// Padded base64 only: every group has four characters, and the final one may end in
// "=" or "==". Unused low bits of a padded group are dropped, not checked.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % kGroupChars != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / kGroupChars * 3);
  for (size_t at = 0; at < text.size(); at += kGroupChars) {
    std::string_view group = text.substr(at, kGroupChars);
    size_t pads = 0;
    if (group[3] == kPad) pads = group[2] == kPad ? 2 : 1;
    // Pads belong only at the very end of the input.
    if (pads > 0 && at + kGroupChars != text.size()) return std::nullopt;

    uint32_t bits = 0;
    for (size_t i = 0; i < kGroupChars - pads; ++i) {
      uint8_t digit = kDecodeTable[static_cast<uint8_t>(group[i])];
      if (digit == kNotInAlphabet) return std::nullopt;
      bits |= uint32_t{digit} << (18 - 6 * i);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<char>(bits >> 8));
    if (pads < 1) out.push_back(static_cast<char>(bits));
  }
  return out;
}

}  // namespace

std::optional<Credentials> ParseBasicAuth(std::string_view authorization) {
  if (authorization.size() < kBasicPrefix.size()) return std::nullopt;
  // EqualFold folds only ASCII letters, so the sixth byte must be exactly one space.
  if (!httpserver::EqualFold(authorization.substr(0, kBasicPrefix.size()), kBasicPrefix)) {
    return std::nullopt;
  }
  auto decoded = decodeBase64(authorization.substr(kBasicPrefix.size()));
  if (!decoded) return std::nullopt;
  // RFC 7617 2: the user-id ends at the first colon; the password may hold more.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace utils
