// Stand-in command-line parser: --debug (and its unique prefixes) and -h/--help.
#include "app/cli.h"

namespace quorvane::app {

ParseOutcome parse_args(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                        std::ostream& err) {
  ParseOutcome outcome;
  const std::string usage = "usage: " + prog + " [-h] [--debug]\n";
  for (const auto& word : args) {
    if (word.size() >= 3 && std::string("--debug").rfind(word, 0) == 0) {
      outcome.options.debug = true;
    } else if (word == "-h" || word == "--help" || (word.size() >= 3 && std::string("--help").rfind(word, 0) == 0)) {
      out << usage << "\nQuorvane Web UI\n\noptions:\n  -h, --help  show this help message and exit\n"
          << "  --debug     Enable verbose debug logging\n";
      outcome.exit_status = 0;
      return outcome;
    } else {
      err << usage << prog << ": error: unrecognized arguments: " << word << "\n";
      outcome.exit_status = 2;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace quorvane::app
