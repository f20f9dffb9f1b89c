// The option parser over arguments cut from the input at NUL bytes. Whatever it accepts
// can be written back as options and parses to the same values in either spelling; an
// error or a help request ends parsing, so nothing after it can change the outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "main/options.h"

namespace {

using app::OptionValues;
using app::ParseResult;
using fuzz::Check;
using Outcome = ParseResult::Outcome;

bool sameValues(const OptionValues& a, const OptionValues& b) {
  return a.port == b.port && a.resDir == b.resDir && a.authUser == b.authUser &&
         a.authPassword == b.authPassword;
}

ParseResult parse(const std::vector<std::string>& args, OptionValues& values) {
  ParseResult result = app::ParseOptions(args, values);
  switch (result.outcome) {
    case Outcome::kOk:
    case Outcome::kHelp:
      Check(result.message.empty(), "a message without an error");
      break;
    case Outcome::kError:
      Check(result.message.starts_with("bad flag syntax: ") ||
                result.message.starts_with("flag provided but not defined: -") ||
                result.message.starts_with("flag needs an argument: -"),
            "an error message of an unknown kind");
      break;
  }
  return result;
}

void checkWrittenBack(const OptionValues& values) {
  const std::vector<std::string> joined = {"-p=" + values.port, "--r=" + values.resDir,
                                           "-user=" + values.authUser, "--pass=" + values.authPassword};
  const std::vector<std::string> separate = {"--p", values.port, "-r", values.resDir,
                                             "--user", values.authUser, "-pass", values.authPassword};
  for (const auto* args : {&joined, &separate}) {
    OptionValues again;
    Check(parse(*args, again).outcome == Outcome::kOk, "values written back do not parse");
    Check(sameValues(again, values), "values written back parse to others");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t i = 0; i <= in.size();) {
    size_t nul = in.find('\0', i);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(i, nul - i));
    i = nul + 1;
  }
  if (in.empty()) args.clear();

  OptionValues values;
  const ParseResult result = parse(args, values);
  if (result.outcome == Outcome::kOk) {
    checkWrittenBack(values);
    return 0;
  }
  // Arguments after the one that ended parsing are never looked at (an option left
  // without its value is the exception: a further argument would become the value).
  if (result.message.starts_with("flag needs an argument")) return 0;
  std::vector<std::string> longer = args;
  longer.insert(longer.end(), {"-x", "-p", "1", "-h"});
  OptionValues other;
  const ParseResult again = parse(longer, other);
  Check(again.outcome == result.outcome && again.message == result.message,
        "arguments after an error or help changed the outcome");
  if (result.outcome == Outcome::kHelp) {
    bool asked = false;
    for (const std::string& a : args) {
      std::string_view name = a;
      name.remove_prefix(name.starts_with("--") ? 2 : name.starts_with('-') ? 1 : 0);
      name = name.substr(0, name.find('='));
      asked |= a.starts_with('-') && (name == "h" || name == "help");
    }
    Check(asked, "help without -h or -help");
  }
  return 0;
}
