/*
 * Turns the command line into process-wide settings. ParseCommandLine copies the globals into an
 * OptionValues, lets ParseOptions fill that copy through the member pointers of kOptions, and
 * moves it back only when parsing succeeded; for help or an error it writes the usage text to
 * standard error and exits. The globals are plain strings without a lock, so parsing has to be
 * over before another thread reads them.
 */
#include "main/options.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "base/logger.h"

namespace app {

std::string port{kDefaultPort};
std::string resDir{kDefaultResDir};
std::string authUser;
std::string authPassword;

namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsageError = 2;

struct Option {
  std::string_view name;
  std::string_view usage;
  // A pointer to a member, not to a string, so that one constant table serves both the values
  // being filled and the defaults being printed.
  std::string OptionValues::*value;
};

// Registration order; the usage text lists them sorted by name instead.
constexpr std::array<Option, 4> kOptions{{
    {"p", "server port default 9090", &OptionValues::port},
    {"r", "res dir", &OptionValues::resDir},
    {"user", "auth user", &OptionValues::authUser},
    {"pass", "auth password", &OptionValues::authPassword},
}};

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParseResult failure(std::string message) {
  return {ParseResult::Outcome::kError, std::move(message)};
}

// Strips one or two leading dashes; nullopt when what is left cannot be a name.
std::optional<std::string_view> nameOf(std::string_view arg) {
  // Reading arg[1] relies on the caller having turned away arguments shorter than two bytes.
  // "-user" and "--user" both give "user"; "---p" and "-=x" give nullopt.
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return std::nullopt;
  return name;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, OptionValues& values) {
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // A lone "-" or a word without a leading dash ends the options; it and everything after it
    // stay unread, without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::optional<std::string_view> name = nameOf(arg);
    if (!name) return failure("bad flag syntax: " + std::string(arg));
    ++next;
    std::optional<std::string_view> value;
    // The '=' search starts after the first byte, which nameOf has ruled out as '='.
    if (size_t eq = name->find('=', 1); eq != std::string_view::npos) {
      // Only the first '=' splits: "-user=a=b" gives the value "a=b". An empty value, as in "-r=",
      // still counts as given, so the next argument is not consumed.
      value = name->substr(eq + 1);
      name = name->substr(0, eq);
    }
    const Option* option = findOption(*name);
    if (!option) {
      if (*name == "h" || *name == "help") return {ParseResult::Outcome::kHelp, {}};
      return failure("flag provided but not defined: -" + std::string(*name));
    }
    if (!value) {
      if (next == args.size()) return failure("flag needs an argument: -" + std::string(*name));
      // Taken whole even when it begins with a dash: "-r -p" sets resDir to "-p".
      value = args[next++];
    }
    // A repeated option overwrites its earlier value, so the last one wins.
    values.*option->value = std::string(*value);
  }
  return {};
}

std::string Usage(std::string_view programName, const OptionValues& defaults) {
  std::array<const Option*, kOptions.size()> sorted;
  std::transform(kOptions.begin(), kOptions.end(), sorted.begin(),
                 [](const Option& option) { return &option; });
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const Option* option : sorted) {
    const std::string& defaultValue = defaults.*option->value;
    text.append("  -").append(option->name).append(" string\n");
    text.append("    \t").append(option->usage);
    if (!defaultValue.empty()) text.append(" (default ").append(base::Quote(defaultValue)) += ')';
    text += '\n';
  }
  return text;
}

void ParseCommandLine(int argc, char** argv) {
  std::string_view programName = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The usage text shows the values as they stood before parsing, never the given ones.
  OptionValues values{port, resDir, authUser, authPassword};
  const OptionValues defaults = values;
  ParseResult result = ParseOptions(args, values);
  switch (result.outcome) {
    case ParseResult::Outcome::kOk:
      port = std::move(values.port);
      resDir = std::move(values.resDir);
      authUser = std::move(values.authUser);
      authPassword = std::move(values.authPassword);
      return;
    case ParseResult::Outcome::kHelp:
      base::WriteAll(STDERR_FILENO, Usage(programName, defaults));
      std::exit(kExitHelp);
    case ParseResult::Outcome::kError:
      base::WriteAll(STDERR_FILENO, result.message + "\n" + Usage(programName, defaults));
      std::exit(kExitUsageError);
  }
}

}  // namespace app
