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

// `args` are the words after the program path; `prog` names the program in the texts.
ParseOutcome parse_args(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                        std::ostream& err);

}  // namespace quorvane::app
