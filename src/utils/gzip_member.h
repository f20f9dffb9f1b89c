// A whole gzip member made in one call, for bodies that are in memory at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

/// The fixed member header of every compressed answer (RFC 1952 2.3):
///
///   +----+----+----+----+----+----+----+----+----+----+
///   | 1f | 8b | 08 | 00 | 00   00   00   00 | 00 | ff |
///   +----+----+----+----+-------------------+----+----+
///    ID1  ID2  CM   FLG   MTIME (none given)  XFL  OS (unknown)
inline constexpr std::array<unsigned char, 10> kGzipMemberHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                                    0x00, 0x00, 0x00, 0x00, 0xff};
/// CRC-32 of the input, then its size modulo 2^32, both little-endian.
inline constexpr size_t kGzipTrailerBytes = 8;

/// Writes `v` as four bytes, least significant first.
void PutLittleEndian32(unsigned char* p, uint32_t v);

/// The most room a member of `inputBytes` can take while CompressMember makes it, at any
/// level: header, the compressor's worst case, trailer.
size_t MemberBound(size_t inputBytes);

/// Compresses all of `data` at `level` into one complete member (header, DEFLATE stream,
/// trailer), replacing what `member` held. False when the compressor cannot be had.
bool CompressMember(std::string_view data, int level, std::string& member);

}  // namespace utils
