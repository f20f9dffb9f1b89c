// Basic credentials: whatever the reader accepts is the Basic scheme over padded base64
// of "user:password", and credentials encoded here from the input read back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "utils/basic_auth.h"

namespace {

using fuzz::Check;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 4648 4 with padding, written independently of the reader.
std::string encode(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = 0;
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void checkAccepted(std::string_view field) {
  auto creds = utils::ParseBasicAuth(field);
  if (!creds) return;
  Check(field.size() >= 6 && equalFoldASCII(field.substr(0, 6), "basic "), "scheme not Basic");
  const std::string_view encoded = field.substr(6);
  Check(encoded.size() % 4 == 0, "unpadded base64 accepted");
  Check(creds->user.find(':') == std::string::npos, "user name holds a colon");
  // Encoding the credentials again gives the field back, but for the unused low bits of
  // a padded final group, which the reader ignores.
  const std::string again = encode(creds->user + ":" + creds->password);
  Check(again.size() == encoded.size(), "decoded length does not fit the field");
  const size_t pads = encoded.ends_with("==") ? 2 : encoded.ends_with('=') ? 1 : 0;
  const size_t exact = encoded.size() - (pads == 0 ? 0 : 4);
  Check(again.substr(0, exact) == encoded.substr(0, exact), "decoded bytes do not encode back");
  if (pads > 0) {
    Check(again.substr(encoded.size() - pads) == encoded.substr(encoded.size() - pads), "padding");
    Check(again[exact] == encoded[exact], "first digit of the final group differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkAccepted(in);

  // Credentials from the input: the user name ends at the first colon, the password may
  // hold more; the scheme is written in a letter case the input picks.
  if (size == 0) return 0;
  const uint8_t style = data[0];
  const std::string_view rest = in.substr(1);
  const size_t colon = rest.find(':');
  const std::string user(rest.substr(0, colon));
  const std::string password(colon == std::string_view::npos ? "" : rest.substr(colon + 1));
  std::string scheme = "Basic ";
  for (int i = 0; i < 5; ++i) {
    if (style >> i & 1) scheme[i] = static_cast<char>(scheme[i] ^ 0x20);
  }
  const std::string field = scheme + encode(user + ":" + password);
  auto creds = utils::ParseBasicAuth(field);
  Check(creds && creds->user == user && creds->password == password, "credentials do not read back");
  checkAccepted(field);

  // Anything after the final group, or a changed length, refuses.
  Check(!utils::ParseBasicAuth(field + "="), "a pad past the end is accepted");
  Check(!utils::ParseBasicAuth(field + " "), "a trailing space is accepted");
  Check(!utils::ParseBasicAuth("Basic  " + field.substr(6)), "two spaces after Basic are accepted");
  Check(!utils::ParseBasicAuth(scheme + encode(user)), "credentials without a colon are accepted");
  return 0;
}
