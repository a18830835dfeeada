// The command line: --debug with its abbreviations, the help text, and the usage and
// error lines with exit status 2 for every word the program does not take.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace quorvane::app {
namespace {

// Feeds word lists held in memory to parse_args and take_automation_flag and compares the returned
// result and the text left in string streams. The parser's cases are table rows: the Outcome test
// reads a row's outcome word, picks the matching branch and checks exit status, options and both
// streams. The last two tests cover the automation word, which take_automation_flag has to remove
// before parse_args runs, since the parser itself refuses it.
const char* const kHelp =
    "usage: quorvane [-h] [--debug]\n"
    "\n"
    "Quorvane Web UI\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --debug     Enable verbose debug logging\n";

// The outcome both selects the check and holds the expected text. Apart from the three reserved
// words, a string is taken as an error message, so a mistyped "plian" would be looked for on the
// error stream.
struct Case {
  std::vector<std::string> args;
  // "debug", "plain", "help", or the error message after "quorvane: error: ".
  std::string outcome;
};

// Lets the test framework print a row when it fails. The quotes keep an empty word visible: no
// words print as [ ], one empty word as [ '' ].
std::ostream& operator<<(std::ostream& os, const Case& c) {
  os << "[";
  for (const auto& a : c.args) os << " '" << a << "'";
  return os << " ]";
}

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, Outcome) {
  const Case& c = GetParam();
  std::ostringstream out, err;
  ParseOutcome result = parse_args(c.args, "quorvane", out, err);

  // No exit status means the program should go on to start. For "plain" the comparison below
  // demands that debug is false, so the default is tested too.
  if (c.outcome == "debug" || c.outcome == "plain") {
    EXPECT_FALSE(result.exit_status.has_value());
    EXPECT_EQ(result.options.debug, c.outcome == "debug");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  } else if (c.outcome == "help") {
    // An empty optional never equals 0, so a parser that printed the help but asked for no exit
    // would fail here.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(out.str(), kHelp);
    EXPECT_EQ(err.str(), "");
  } else {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(out.str(), "");
    // The whole text is compared, including the space that ends the message for an empty word.
    EXPECT_EQ(err.str(), "usage: quorvane [-h] [--debug]\nquorvane: error: " + c.outcome + "\n");
  }
}

// One letter after the dashes is enough, because --help and --debug already differ there.
// Repeating the flag is no error.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLine,
    ::testing::Values(Case{{}, "plain"}, Case{{"--debug"}, "debug"}, Case{{"--debug", "--debug"}, "debug"},
                      Case{{"--deb"}, "debug"}, Case{{"--d"}, "debug"}));

INSTANTIATE_TEST_SUITE_P(Help, CommandLine,
                         ::testing::Values(Case{{"-h"}, "help"}, Case{{"--help"}, "help"}, Case{{"--h"}, "help"},
                                           Case{{"-hh"}, "help"}, Case{{"--hel", "--deb"}, "help"},
                                           // Help runs as soon as it is read; later words are not looked at.
                                           Case{{"--bogus", "-h"}, "help"}, Case{{"-h", "--debug=1"}, "help"}));

// Unknown words are gathered and listed together in their given order, while a value given to a
// flag is an error at once. That error names the full option even for --deb=1. The value is
// quoted, with double quotes if it holds an apostrophe. Control characters are escaped, so the
// bytes c2 85 come out as \x85, but the printable letter c3 a9 passes unchanged. In --=x the name
// is empty, which is a prefix of both long options.
INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLine,
    ::testing::Values(
        Case{{"--bogus"}, "unrecognized arguments: --bogus"}, Case{{"foo"}, "unrecognized arguments: foo"},
        Case{{"foo", "--bogus", "bar"}, "unrecognized arguments: foo --bogus bar"},
        Case{{"--debug", "it's"}, "unrecognized arguments: it's"}, Case{{"-d"}, "unrecognized arguments: -d"},
        Case{{"-"}, "unrecognized arguments: -"}, Case{{"--debug", "-5"}, "unrecognized arguments: -5"},
        Case{{""}, "unrecognized arguments: "}, Case{{"--"}, "unrecognized arguments: --"},
        Case{{"--", "--debug"}, "unrecognized arguments: -- --debug"},
        Case{{"--debug=1"}, "argument --debug: ignored explicit argument '1'"},
        Case{{"--deb=1"}, "argument --debug: ignored explicit argument '1'"},
        Case{{"--debug="}, "argument --debug: ignored explicit argument ''"},
        Case{{"--debug=it's"}, "argument --debug: ignored explicit argument \"it's\""},
        Case{{"--debug=a\x1b\t\x7f\xc2\x85\xc3\xa9"},
             "argument --debug: ignored explicit argument 'a\\x1b\\t\\x7f\\x85\xc3\xa9'"},
        Case{{"--help=1"}, "argument -h/--help: ignored explicit argument '1'"},
        Case{{"-hfoo"}, "argument -h/--help: ignored explicit argument 'foo'"},
        Case{{"-hd"}, "argument -h/--help: ignored explicit argument 'd'"},
        Case{{"-hhd"}, "argument -h/--help: ignored explicit argument 'd'"},
        Case{{"-h=x"}, "argument -h/--help: ignored explicit argument 'x'"},
        Case{{"-h="}, "argument -h/--help: ignored explicit argument ''"},
        // An error found while reading a word comes before a later help word.
        Case{{"--debug=1", "-h"}, "argument --debug: ignored explicit argument '1'"},
        Case{{"--=x"}, "ambiguous option: --=x could match --help, --debug"}));

// The name passed in must appear twice, in the usage line and before the error.
TEST(CommandLineProg, ProgramNameAppearsInTheTexts) {
  std::ostringstream out, err;
  parse_args({"--nope"}, "qv", out, err);
  EXPECT_EQ(err.str(), "usage: qv [-h] [--debug]\nqv: error: unrecognized arguments: --nope\n");
}

// The automation word is honoured only under the test runner's marker "1"; anywhere else
// it stays on the command line and the parser refuses it like any unknown word.
TEST(AutomationFlag, OnlyUnderTheTestRunner) {
  struct FlagCase {
    std::vector<std::string> args;
    std::optional<std::string> marker;
    bool taken;
    std::vector<std::string> left;
  };
  // The word is found behind other flags, but it must be spelled in full and stand before a bare
  // "--". An unset marker and an empty one are separate rows with the same result.
  const std::vector<FlagCase> cases = {
      {{"--automation"}, "1", true, {}},
      {{"--debug", "--automation"}, "1", true, {"--debug"}},
      {{"--automation"}, std::nullopt, false, {"--automation"}},
      {{"--automation"}, "", false, {"--automation"}},
      {{"--automation"}, "yes", false, {"--automation"}},
      {{"--automatio"}, "1", false, {"--automatio"}},
      {{"--", "--automation"}, "1", false, {"--", "--automation"}},
      {{"--debug"}, std::nullopt, false, {"--debug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " marker=" + c.marker.value_or("<unset>"));
    // The flag is removed from the list in place, so each row works on its own copy.
    auto args = c.args;
    std::ostringstream err;
    EXPECT_EQ(take_automation_flag(args, c.marker, err), c.taken);
    EXPECT_EQ(args, c.left);
    const bool warned = !err.str().empty();
    // A warning is due only when the word was present and the marker refused it. Looking at the
    // first word is enough because the refused rows start with it; a row with the word further
    // back would need another test here.
    EXPECT_EQ(warned, !c.taken && c.marker != "1" && c.args.front() == "--automation");
  }
}

TEST(AutomationFlag, RefusedWordEndsTheProgramWithTheUsage) {
  std::vector<std::string> args = {"--automation"};
  std::ostringstream out, err;
  EXPECT_FALSE(take_automation_flag(args, std::nullopt, err));
  EXPECT_EQ(err.str(), "warning: --automation is only accepted under the test runner\n");
  ParseOutcome result = parse_args(args, "quorvane", out, err);
  EXPECT_EQ(result.exit_status, 2);
  // The stream already holds the warning, and the parser adds its usage and error lines after it,
  // hence a search instead of a full comparison.
  EXPECT_NE(err.str().find("quorvane: error: unrecognized arguments: --automation\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::app
