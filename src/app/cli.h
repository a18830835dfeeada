// Command line of the program: one optional flag, --debug.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane::app {

struct Options {
  bool debug = false;
};

struct ParseOutcome {
  Options options;
  std::optional<int> exit_status;  // set when the program must end now (help: 0, bad word: 2)
};

ParseOutcome parse_args(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                        std::ostream& err);

}  // namespace quorvane::app
