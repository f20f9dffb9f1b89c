/*
 * Turns errno values and error codes into text; codes of the system and generic categories share
 * the errno path. LastError reads errno itself, so nothing that may change errno can run before
 * it.
 */
#include "base/errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  // Text starting with two capitals keeps them; "Permission denied" becomes "permission denied".
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

}  // namespace base
