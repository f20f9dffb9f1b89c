// The multipart/byteranges body of a several-range answer (RFC 7233 A, RFC 2046 5.1).
#pragma once

#include "base/task.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fileserver/range.h"
#include "httpserver/response_writer.h"

namespace fileserver {

/// Random bytes behind a boundary, and the boundary's length as hex text.
inline constexpr size_t kBoundaryRandomBytes = 30;
inline constexpr size_t kBoundaryLength = 2 * kBoundaryRandomBytes;

/// A fresh boundary: kBoundaryRandomBytes from getrandom(2) as lower-case hex digits.
/// nullopt when the system has no random bytes to give.
std::optional<std::string> MakeBoundary();

/// The exact body length for `ranges`, known before a byte is sent; it does not depend
/// on the boundary's digits, only on kBoundaryLength.
int64_t MultipartLength(const std::vector<ByteRange>& ranges, std::string_view contentType,
                        int64_t size);

/// Sends the body part by part: each part's framing through Write, its bytes through
/// SendFile. Stops at the first failure, leaving the body short.
base::Task<std::error_code> WriteMultipart(httpserver::ResponseWriter& w, int fd,
                                                const std::vector<ByteRange>& ranges,
                                                std::string_view boundary,
                                                std::string_view contentType, int64_t size);

}  // namespace fileserver
