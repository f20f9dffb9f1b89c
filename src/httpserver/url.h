// URL pieces: percent-decoding, path escaping, lexical path cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httpserver {

/// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);

/// Decodes %XX escapes of a URL path; nullopt for a bad escape.
std::optional<std::string> UnescapePath(std::string_view raw);

/// The same into `out`, which it replaces and whose memory it reuses; false for a bad
/// escape (`out` then holds a part of the path).
bool UnescapePathTo(std::string_view raw, std::string& out);

/// Escapes a path for a URL: letters, digits and -._~$&+,/:;=@ stay, every other byte
/// becomes %XX with upper-case hex digits.
std::string EscapePath(std::string_view path);

/// Writes every byte of 0x80 or more as %xx with lower-case hex digits, so that a
/// Location value carries ASCII only; every other byte stays.
std::string EscapeNonASCII(std::string_view text);

/// Whether `raw` may stand as the escaped form of a path (RFC 3986 path bytes and %XX).
bool ValidEncodedPath(std::string_view raw);

/// Lexical cleaning: runs of '/' become one, "." segments go, ".." removes the segment
/// before it (and nothing at the root), a trailing '/' goes unless the result is "/".
/// The result is rooted: it always begins with '/'.
std::string CleanPath(std::string_view path);

/// Whether cleaning would leave a request path as it is, a trailing '/' kept as a request
/// path keeps it: rooted, no empty, "." or ".." segment. Allocates nothing.
bool IsCleanPath(std::string_view path);

/// The same cleaning for a path that may be relative; an empty result is ".".
std::string CleanRelativePath(std::string_view path);

/// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;.
std::string HTMLEscape(std::string_view text);

}  // namespace httpserver
