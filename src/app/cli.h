// The command line: one flag, --debug, read with argparse's conventions (unique
// prefixes accepted, usage and error lines, exit status 2 for a refused word).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane::app {

struct Options {
  bool debug = false;  // verbose logging, the toolkit's developer aids and the API's test mode
};

struct ParseOutcome {
  Options options;
  // Set when the process must end now with this status: 0 after the help text (written to
  // `out`), 2 after the usage and error lines (written to `err`).
  std::optional<int> exit_status;
};

// The word that asks for WebKit's WebDriver automation of the window. It is no option of
// the parser (help and usage stay as they are): start-up takes it out first, and only
// under the test runner.
inline constexpr const char* kAutomationFlag = "--automation";

// When `test_runner_marker` is "1", removes each exact kAutomationFlag word before any
// "--" from `args` and answers whether one was there. Otherwise leaves `args` alone, so
// the parser refuses the word, writes a warning line to `err` when it is there, and
// answers false.
bool take_automation_flag(std::vector<std::string>& args, const std::optional<std::string>& test_runner_marker,
                          std::ostream& err);

// `args` are the words after the program path; `prog` names the program in the texts.
ParseOutcome parse_args(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                        std::ostream& err);

}  // namespace quorvane::app
