/*
 * Turns a format and its arguments into log text. AppendFormat walks the format and hands each
 * verb to the next LogArg, whose AppendTo chooses the output by kind, using Quote and
 * FormatDuration where the verb or kind calls for them. Verbs and arguments that do not match
 * raise no error but leave a marker starting with "%!" in the line. The calls share no changing
 * state.
 */
#include "base/log_format.h"

#include <charconv>

#include "base/text.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int kNanoDigits = 9;

struct RuneRange {
  char32_t first, last;
};

// Runes that are not letters, marks, numbers, punctuation, symbols or the ASCII space:
// controls, the other spaces and separators, format characters, private use and
// noncharacters. Unassigned code points are not listed and print as themselves.
constexpr RuneRange kNonPrintable[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},
    {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, kMaxRune},
};

// Relies on kNonPrintable being in ascending order without overlaps: the first range that starts
// above the rune settles the answer. For 'A' (0x41) the first range ends too low and the second
// starts at 0x7F, so it prints. A range added out of order would be missed.
bool isPrintable(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const RuneRange& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r) {
  // '\a' (7) through '\r' (13) have letter escapes of their own.
  if (r >= '\a' && r <= '\r') {
    out += '\\';
    // The string is indexed from 7, so '\n' (10) takes index 3, the 'n'.
    out += "abtnvfr"[r - '\a'];
    return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r <= 0xFFFF) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// Appends `digits` decimal digits of `fraction` after a '.', without trailing zeros;
// nothing at all for a zero fraction.
void appendFraction(std::string& out, uint64_t fraction, int digits) {
  // Without this return the loop below would never end, as zero always divides by ten.
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  std::string text = std::to_string(fraction);
  out += '.';
  // Puts back the leading zeros that the number lost. For 1050000 ns in milliseconds the fraction
  // is 50000 of 6 digits; stripping leaves 5 of 2 digits, so one zero is added and the result is
  // 1.05.
  out.append(static_cast<size_t>(digits) - text.size(), '0');
  out += text;
}

// Whole units of `unit` nanoseconds with the rest as a fraction, then `suffix`.
void appendUnits(std::string& out, uint64_t nanos, uint64_t unit, int fractionDigits,
                 std::string_view suffix) {
  out += std::to_string(nanos / unit);
  appendFraction(out, nanos % unit, fractionDigits);
  out += suffix;
}

std::string_view kindName(LogArg::Kind kind) {
  switch (kind) {
    case LogArg::Kind::kText:
      return "string";
    case LogArg::Kind::kInt:
      return "int";
    case LogArg::Kind::kError:
      return "error";
    case LogArg::Kind::kDuration:
      return "duration";
    case LogArg::Kind::kList:
      return "list";
  }
  return "?";
}

}  // namespace

void LogArg::AppendTo(std::string& out, char verb) const {
  const bool plain = verb == 'v' || verb == '+' || verb == 's';
  switch (kind_) {
    case Kind::kText:
      if (plain) return void(out += text_);
      if (verb == 'q') return void(out += Quote(text_));
      break;
    case Kind::kInt:
      if (verb == 'd' || verb == 'v' || verb == '+') return AppendDecimal(out, int_);
      break;
    case Kind::kError:
      if (plain) return void(out += ec_.message());
      if (verb == 'q') return void(out += Quote(ec_.message()));
      break;
    case Kind::kDuration:
      if (plain) return void(out += FormatDuration(std::chrono::nanoseconds(int_)));
      if (verb == 'd') return void(out += std::to_string(int_));
      if (verb == 'q') return void(out += Quote(FormatDuration(std::chrono::nanoseconds(int_))));
      break;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out += ' ';
        // Each element is formatted with the list's verb, so a misfit is marked per element: %d on
        // a list holding "a" gives [%!d(string=a)].
        LogArg((*list_)[i]).AppendTo(out, verb);
      }
      out += ']';
      return;
  }
  // A verb that does not fit the argument shows up in the line instead of failing.
  out.append("%!").append(1, verb).append("(").append(kindName(kind_)).append("=");
  // This goes one level deep at most, because each kind accepts 'v'. An int printed with %s gives
  // %!s(int=5).
  AppendTo(out, 'v');
  out += ')';
}

void AppendFormat(std::string& out, std::string_view format, std::initializer_list<LogArg> args) {
  const LogArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) return void(out += "%!(NOVERB)");
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    // '+' is a flag; it only changes %v, whose list form it selects.
    bool plus = false;
    for (; i < format.size() && format[i] == '+'; ++i) plus = true;
    if (i == format.size()) return void(out += "%!(NOVERB)");
    // A plus before another verb is dropped, so %+d prints as %d.
    char verb = plus && format[i] == 'v' ? '+' : format[i];
    if (next == args.end()) {
      // Formatting goes on after a missing argument, so the rest of the line still appears.
      out.append("%!").append(1, format[i]).append("(MISSING)");
      continue;
    }
    (next++)->AppendTo(out, verb);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (const LogArg* arg = next; arg != args.end(); ++arg) {
      if (arg != next) out += ", ";
      arg->AppendTo(out, 'v');
    }
    out += ')';
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Utf8Sequence r = DecodeUtf8(text);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, r.codePoint, 2);
    } else if (r.codePoint == '"' || r.codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(r.codePoint);
    } else if (isPrintable(r.codePoint)) {
      // Copies the original bytes, so no encoding step is needed.
      out += text.substr(0, r.length);
    } else {
      appendEscaped(out, r.codePoint);
    }
    // The loop ends only because DecodeUtf8 must report a length of at least one, for invalid
    // input too.
    text.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  std::string out = count < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the most negative value exact.
  const uint64_t nanos = count < 0 ? 0 - static_cast<uint64_t>(count) : count;
  if (nanos < kMicrosecond) {
    appendUnits(out, nanos, 1, 0, "ns");
  } else if (nanos < kMillisecond) {
    // The digit count has to match the zeros of the unit, 3 for 1000: 1500 ns gives 1 and a
    // fraction of 500, printed as 1.5µs.
    appendUnits(out, nanos, kMicrosecond, 3, "µs");
  } else if (nanos < kSecond) {
    appendUnits(out, nanos, kMillisecond, 6, "ms");
  } else {
    const uint64_t seconds = nanos / kSecond;
    if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
    // Tests the total seconds, not the minutes, so a zero between hours and seconds stays: 3605 s
    // prints as 1h0m5s.
    if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
    out += std::to_string(seconds % 60);
    appendFraction(out, nanos % kSecond, kNanoDigits);
    out += 's';
  }
  return out;
}
}  // namespace base
