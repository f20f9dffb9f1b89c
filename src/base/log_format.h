// The formatting engine of the log calls: placeholders filled in order, as the logger
// prints them (%s %d %q %v %+v), quoting, and short durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace base {

/// One argument of a formatted log call.
class LogArg {
 public:
  enum class Kind { kText, kInt, kError, kDuration, kList };

  LogArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  LogArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  LogArg(const char* text) : kind_(Kind::kText), text_(text) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogArg(T value) : kind_(Kind::kInt), int_(static_cast<int64_t>(value)) {}
  LogArg(const std::error_code& ec) : kind_(Kind::kError), ec_(ec) {}
  LogArg(std::chrono::nanoseconds d) : kind_(Kind::kDuration), int_(d.count()) {}
  LogArg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(&list) {}

  /// Appends the argument as the verb `verb` ('s', 'd', 'q', 'v', or '+' for %+v) prints it.
  void AppendTo(std::string& out, char verb) const;

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  std::error_code ec_;
  const std::vector<std::string>* list_ = nullptr;
};

/// Fills `format`'s placeholders (%s %d %q %v %+v, %% for a percent sign) in order,
/// appending to `out`.
void AppendFormat(std::string& out, std::string_view format, std::initializer_list<LogArg> args);


/// Quotes `text` in double quotes with special characters escaped (the %q verb).
std::string Quote(std::string_view text);

/// Prints a duration the short way: 5ms, 640ms, 1s, 1.5s, 250µs.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
