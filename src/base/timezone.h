// Time zones from TZif data (RFC 8536) and the process's local zone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

/// The zone's abbreviation and offset in force at one instant.
struct ZoneState {
  std::string_view abbreviation;  // "CET", "EST", "UTC", "+08"
  int32_t offset = 0;             // seconds east of UTC
};

/// An immutable time zone. Lookups are lock-free and safe from any number of threads.
class TimeZone {
 public:
  /// UTC, named "UTC".
  static TimeZone UTC();
  /// Parses TZif data (versions 1 to 3, footer rule included); nullopt when malformed.
  static std::optional<TimeZone> FromTZif(std::string_view data, std::string name);
  /// Reads and parses a TZif file; nullopt when it cannot be read or parsed.
  static std::optional<TimeZone> FromFile(const std::string& path, std::string name);

  /// The abbreviation and offset in force at `unixSeconds`, daylight saving followed,
  /// also past the last listed transition (by the footer's rule).
  ZoneState Lookup(int64_t unixSeconds) const;

  /// The location name: "Local", "UTC", a path or a zone database name.
  const std::string& Name() const;

 private:
  struct Data;
  explicit TimeZone(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

/// Chooses a zone by the TZ rules: `tz` is TZ's value, nullopt when unset.
/// Unset: /etc/localtime named "Local". A leading ':' is dropped. "" or "UTC": UTC.
/// An absolute path: that file, named by the path ("Local" for /etc/localtime).
/// Any other text: that name under `zoneinfoRoot`. A name holding ".." or anything
/// that cannot be loaded: UTC named "UTC".
TimeZone ChooseZone(std::optional<std::string_view> tz,
                    std::string_view zoneinfoRoot = "/usr/share/zoneinfo");

/// The process's local zone, chosen from the environment once at first use.
const TimeZone& LocalZone();

}  // namespace base
