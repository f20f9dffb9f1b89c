// The four command-line options: -p, -r, -user and -pass, all taking a text value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view kDefaultPort = "9090";
inline constexpr std::string_view kDefaultResDir = "./";

/// Process-wide option values: written once by ParseCommandLine on the main thread before
/// any other thread exists, only read afterwards.
extern std::string port, resDir, authUser, authPassword;

/// One set of option values, for parsing without touching the process-wide ones.
struct OptionValues {
  std::string port{kDefaultPort};
  std::string resDir{kDefaultResDir};
  std::string authUser;
  std::string authPassword;
};

/// What parsing the arguments came to.
struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string message;  // the error line, without its newline; empty unless kError
};

/// Parses `args` (the arguments after the program name) into `values`; stops at the first
/// non-option, after "--", at a help request or at the first error.
ParseResult ParseOptions(const std::vector<std::string>& args, OptionValues& values);

/// The usage text: "Usage of <programName>:" and two lines per option, `defaults` shown.
std::string Usage(std::string_view programName, const OptionValues& defaults = {});

/// Parses the process's arguments into the process-wide values. Returns only on success:
/// a help request exits with status 0, an error with status 2, after writing to stderr.
void ParseCommandLine(int argc, char** argv);

}  // namespace app
