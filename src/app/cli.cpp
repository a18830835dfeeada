// Command-line parsing with the texts, prefix matching, short-flag clusters and error
// order of Python's argparse.
#include "app/cli.h"
#include "utils/text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::app {

namespace {

enum class Action { help, debug };

struct OptionString {
  std::string_view text;  // as the user may type it
  Action action;
};

// In the order the parser knows them; prefix matches and ambiguity lists follow it.
constexpr std::array<OptionString, 3> kOptions = {{
    {"-h", Action::help},
    {"--help", Action::help},
    {"--debug", Action::debug},
}};

std::string_view action_names(Action action) { return action == Action::help ? "-h/--help" : "--debug"; }

const OptionString* find_exact(std::string_view text) {
  for (const auto& option : kOptions) {
    if (option.text == text) return &option;
  }
  return nullptr;
}

// What one word on the command line is.
struct Word {
  const OptionString* option = nullptr;  // null: a positional word or an unknown option
  std::optional<std::string> explicit_arg;
  std::optional<std::string> error;  // a word that ends parsing at once
};

Word classify(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return {};
  if (const auto* exact = find_exact(arg)) return {exact, std::nullopt, std::nullopt};
  if (arg.size() == 1) return {};
  if (auto eq = arg.find('='); eq != std::string::npos) {
    if (const auto* exact = find_exact(std::string_view(arg).substr(0, eq))) return {exact, arg.substr(eq + 1), std::nullopt};
  }
  // Abbreviations: "--deb" for "--debug"; "-hX" is "-h" followed by more short flags.
  std::vector<Word> matches;
  std::vector<std::string_view> matched_names;
  if (arg[1] == '-') {
    auto eq = arg.find('=');
    std::string_view prefix = std::string_view(arg).substr(0, eq);
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
    for (const auto& option : kOptions) {
      if (option.text.substr(0, prefix.size()) == prefix) {
        matches.push_back({&option, explicit_arg, std::nullopt});
        matched_names.push_back(option.text);
      }
    }
  } else {
    std::string_view short_prefix = std::string_view(arg).substr(0, 2);
    for (const auto& option : kOptions) {
      if (option.text == short_prefix) {
        matches.push_back({&option, arg.substr(2), std::nullopt});
        matched_names.push_back(option.text);
      } else if (option.text.substr(0, arg.size()) == arg) {
        matches.push_back({&option, std::nullopt, std::nullopt});
        matched_names.push_back(option.text);
      }
    }
  }
  if (matches.size() > 1) {
    std::string list;
    for (auto name : matched_names) list += (list.empty() ? "" : ", ") + std::string(name);
    return {nullptr, std::nullopt, "ambiguous option: " + arg + " could match " + list};
  }
  if (matches.size() == 1) return matches.front();
  return {};
}

// The actions one optional word stands for, in order ("-hh" is two), or the error it
// raises before any of them runs.
struct Expansion {
  std::vector<Action> actions;
  std::optional<std::string> error;
};

Expansion expand(const OptionString& option, std::optional<std::string> explicit_arg) {
  Expansion result;
  const OptionString* current = &option;
  while (true) {
    if (!explicit_arg) {
      result.actions.push_back(current->action);
      return result;
    }
    // Neither flag takes a value; a short flag may be followed by further short flags.
    if (current->text[1] != '-' && !explicit_arg->empty()) {
      result.actions.push_back(current->action);
      const OptionString* next = find_exact(std::string("-") + explicit_arg->front());
      if (next == nullptr) {
        result.error = "argument " + std::string(action_names(current->action)) +
                       ": ignored explicit argument " + utils::text::repr(*explicit_arg);
        return result;
      }
      std::string rest = explicit_arg->substr(1);
      explicit_arg = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
      current = next;
      continue;
    }
    result.error = "argument " + std::string(action_names(current->action)) + ": ignored explicit argument " +
                   utils::text::repr(*explicit_arg);
    return result;
  }
}

std::string usage(const std::string& prog) { return "usage: " + prog + " [-h] [--debug]\n"; }

ParseOutcome fail(ParseOutcome outcome, const std::string& prog, const std::string& message, std::ostream& err) {
  err << usage(prog) << prog << ": error: " << message << "\n";
  err.flush();
  outcome.exit_status = 2;
  return outcome;
}

}  // namespace

bool take_automation_flag(std::vector<std::string>& args, const std::optional<std::string>& test_runner_marker,
                          std::ostream& err) {
  auto end = std::find(args.begin(), args.end(), "--");
  bool asked = std::find(args.begin(), end, kAutomationFlag) != end;
  if (!asked) return false;
  if (test_runner_marker != "1") {
    err << "warning: " << kAutomationFlag << " is only accepted under the test runner\n";
    err.flush();
    return false;
  }
  args.erase(std::remove(args.begin(), end, kAutomationFlag), end);
  return true;
}

ParseOutcome parse_args(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                        std::ostream& err) {
  ParseOutcome outcome;
  std::vector<std::string> extras;
  bool only_positionals = false;
  for (const auto& arg : args) {
    if (only_positionals || arg == "--") {
      // After "--" every word is positional, and this parser takes none.
      only_positionals = true;
      extras.push_back(arg);
      continue;
    }
    Word word = classify(arg);
    if (word.error) return fail(outcome, prog, *word.error, err);
    if (word.option == nullptr) {
      extras.push_back(arg);
      continue;
    }
    Expansion expansion = expand(*word.option, word.explicit_arg);
    if (expansion.error) return fail(outcome, prog, *expansion.error, err);
    for (Action action : expansion.actions) {
      if (action == Action::debug) {
        outcome.options.debug = true;
        continue;
      }
      out << usage(prog) << "\n"
          << "Quorvane Web UI\n"
          << "\n"
          << "options:\n"
          << "  -h, --help  show this help message and exit\n"
          << "  --debug     Enable verbose debug logging\n";
      out.flush();
      outcome.exit_status = 0;
      return outcome;
    }
  }
  if (!extras.empty()) {
    return fail(outcome, prog, "unrecognized arguments: " + utils::text::join(extras, " "), err);
  }
  return outcome;
}

}  // namespace quorvane::app
