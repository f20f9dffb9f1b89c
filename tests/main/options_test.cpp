/*
 * Pins how a command line becomes option values, which mistakes stop it, and how the usage text
 * reads. The ParseOptions tests pass in a local OptionValues and touch nothing shared.
 * ParseCommandLine sets the namespace-wide port, resDir, authUser and authPassword instead, so a
 * test that changes them must put them back, as a later one expects the defaults. Its help and
 * error paths end the process and therefore run as death tests.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using Outcome = ParseResult::Outcome;

// One argument vector, without the program name, and what parsing it must give. Rows for kHelp and
// kError leave values empty because the loop moves on before comparing them.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;
  OptionValues values;  // expected afterwards (only checked for kOk)
};

OptionValues withPort(std::string port) {
  OptionValues values;
  values.port = std::move(port);
  return values;
}

std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(ParseOptions, TableOfArgumentVectors) {
  OptionValues userOnly;
  userOnly.authUser = "admin";
  // Filled by position: port, resDir, authUser, authPassword.
  OptionValues all{"1", "/srv", "u", "p=w"};
  // One or two dashes mean the same, and a value may follow = or be the next argument, even one
  // that looks like a flag: -p -r sets port to "-r". Only the first = splits, so -p==x gives "=x".
  // Parsing stops at the first non-flag, at a lone dash or at --, which is why serve -p 80 leaves
  // the default port. A repeated flag keeps its last value, and the first error wins: -x -y
  // reports -x.
  const ParseCase cases[] = {
      {{}, Outcome::kOk, "", {}},
      {{"-p", "80"}, Outcome::kOk, "", withPort("80")},
      {{"-p=80"}, Outcome::kOk, "", withPort("80")},
      {{"--p", "80"}, Outcome::kOk, "", withPort("80")},
      {{"--p=80"}, Outcome::kOk, "", withPort("80")},
      {{"-p", "-r"}, Outcome::kOk, "", withPort("-r")},
      {{"-p="}, Outcome::kOk, "", withPort("")},
      {{"-p", ""}, Outcome::kOk, "", withPort("")},
      {{"-p", "1", "-p", "2"}, Outcome::kOk, "", withPort("2")},
      {{"-p==x"}, Outcome::kOk, "", withPort("=x")},
      {{"serve", "-p", "80"}, Outcome::kOk, "", {}},
      {{"--", "-p", "80"}, Outcome::kOk, "", {}},
      {{"-", "-p", "80"}, Outcome::kOk, "", {}},
      {{"-p", "80", "--", "-x"}, Outcome::kOk, "", withPort("80")},
      {{"-user", "admin"}, Outcome::kOk, "", userOnly},
      {{"-p", "1", "-r", "/srv", "--user=u", "-pass", "p=w", "rest", "-x"}, Outcome::kOk, "", all},
      {{"-p", "80", "-h"}, Outcome::kHelp, "", {}},
      {{"-help=x"}, Outcome::kHelp, "", {}},
      {{"--h"}, Outcome::kHelp, "", {}},
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x", {}},
      {{"-P"}, Outcome::kError, "flag provided but not defined: -P", {}},
      {{"-port", "80"}, Outcome::kError, "flag provided but not defined: -port", {}},
      {{"-Help"}, Outcome::kError, "flag provided but not defined: -Help", {}},
      {{"-x=1"}, Outcome::kError, "flag provided but not defined: -x", {}},
      {{"---p"}, Outcome::kError, "bad flag syntax: ---p", {}},
      {{"-=80"}, Outcome::kError, "bad flag syntax: -=80", {}},
      {{"--=80"}, Outcome::kError, "bad flag syntax: --=80", {}},
      {{"---"}, Outcome::kError, "bad flag syntax: ---", {}},
      {{"-p"}, Outcome::kError, "flag needs an argument: -p", {}},
      {{"-r", "x", "-user"}, Outcome::kError, "flag needs an argument: -user", {}},
      {{"-x", "-y"}, Outcome::kError, "flag provided but not defined: -x", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // Fresh for each row, so a value set by one cannot satisfy the next.
    OptionValues values;
    ParseResult result = ParseOptions(c.args, values);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    if (c.outcome != Outcome::kOk) continue;
    EXPECT_EQ(values.port, c.values.port);
    EXPECT_EQ(values.resDir, c.values.resDir);
    EXPECT_EQ(values.authUser, c.values.authUser);
    EXPECT_EQ(values.authPassword, c.values.authPassword);
  }
}

TEST(ParseOptions, ValuesAreKeptByteForByte) {
  OptionValues values;
  // The length of 8 takes in the zero byte before the c and also the literal's terminating one, so
  // handling the value as a C string would cut it short and fail the test.
  const std::string odd("\xff a\tb\0c", 8);
  ParseResult result = ParseOptions({"-pass", odd, "-r= x "}, values);
  EXPECT_EQ(result.outcome, Outcome::kOk);
  EXPECT_EQ(values.authPassword, odd);
  EXPECT_EQ(values.resDir, " x ");
}

TEST(Usage, ListsOptionsByNameWithNonEmptyDefaultsQuoted) {
  EXPECT_EQ(Usage("./server"),
            "Usage of ./server:\n"
            "  -p string\n"
            "    \tserver port default 9090 (default \"9090\")\n"
            "  -pass string\n"
            "    \tauth password\n"
            "  -r string\n"
            "    \tres dir (default \"./\")\n"
            "  -user string\n"
            "    \tauth user\n");
}

TEST(Usage, ShowsTheGivenDefaultsEscaped) {
  // An empty port drops only the default clause in brackets; the 9090 in the description is fixed
  // text.
  OptionValues defaults{"", "a\"b\n", "", "x"};
  EXPECT_EQ(Usage("", defaults),
            "Usage of :\n"
            "  -p string\n"
            "    \tserver port default 9090\n"
            "  -pass string\n"
            "    \tauth password (default \"x\")\n"
            "  -r string\n"
            "    \tres dir (default \"a\\\"b\\n\")\n"
            "  -user string\n"
            "    \tauth user\n");
}

TEST(ParseCommandLine, SetsTheProcessWideValues) {
  char* argv[] = {const_cast<char*>("server"), const_cast<char*>("-user"),
                  const_cast<char*>("admin"), const_cast<char*>("--p=81")};
  ParseCommandLine(4, argv);
  EXPECT_EQ(port, "81");
  EXPECT_EQ(authUser, "admin");
  EXPECT_EQ(resDir, "./");
  EXPECT_EQ(authPassword, "");
  port = kDefaultPort;
  authUser.clear();
}

TEST(ParseCommandLineDeathTest, HelpWritesUsageAndExitsZero) {
  char* argv[] = {const_cast<char*>("./server"), const_cast<char*>("-p"), const_cast<char*>("80"),
                  const_cast<char*>("-help")};
  // EXPECT_EXIT runs the call in a child process, so port stays unchanged here although -p 80
  // comes before -help.
  EXPECT_EXIT(ParseCommandLine(4, argv), testing::ExitedWithCode(0),
              "^Usage of \\./server:\n  -p string\n    \tserver port default 9090 "
              "\\(default \"9090\"\\)\n(.|\n)*auth user\n$");
}

// The unknown -x fails first, so the -h after it has no effect and the status is 2, not 0.
TEST(ParseCommandLineDeathTest, ErrorWritesMessageThenUsageAndExitsTwo) {
  char* argv[] = {const_cast<char*>("/bin/srv"), const_cast<char*>("-x"), const_cast<char*>("-h")};
  EXPECT_EXIT(ParseCommandLine(3, argv), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of /bin/srv:\n");
}

// With argc 0 even the program name is absent and argv[0] is null, so the arguments cannot be
// assumed to start at index 1.
TEST(ParseCommandLine, EmptyArgumentVectorKeepsTheDefaults) {
  char* argv[] = {nullptr};
  ParseCommandLine(0, argv);
  EXPECT_EQ(port, kDefaultPort);
  EXPECT_EQ(resDir, kDefaultResDir);
}

}  // namespace
}  // namespace app
