// Python oracle: inputs and answers travel as hex of their UTF-8 bytes, so any character
// (line breaks included) passes through unchanged.
#include "support/python_oracle.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"
#include "utils/hex.h"

namespace quorvane::testing {

namespace {

// Runs a Python function over a list of strings and returns its answers, so that tests can compare
// C++ results with Python's. python_map writes the inputs and a generated script to a temporary
// folder, runs the script and decodes its output file with from_hex, which expects digits in
// pairs. double_bits gives floating-point values an exact text form for such comparisons.
std::string from_hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(utils::hex::digit_value(h[i]) * 16 + utils::hex::digit_value(h[i + 1]));
  return out;
}

}  // namespace

std::vector<std::string> python_map(const std::string& script, const std::vector<std::string>& inputs) {
  TempDir dir;
  std::string in;
  // One line per input keeps the order, and an empty string still gets its own blank line and thus
  // an answer.
  for (const std::string& s : inputs) in += utils::hex::encode(s) + "\n";
  write_file(dir.path() / "in.txt", in);
  // The caller's script must define f, taking one string; its result goes through str, so numbers
  // may be returned too.
  write_file(dir.path() / "oracle.py",
             script +
                 "\n\nimport sys as _sys\n"
                 "with open(_sys.argv[1]) as _in, open(_sys.argv[2], 'w') as _out:\n"
                 "    for _line in _in:\n"
                 "        _s = bytes.fromhex(_line.strip()).decode('utf-8')\n"
                 "        _out.write(str(f(_s)).encode('utf-8', 'surrogatepass').hex() + '\\n')\n");
  // Standard error is merged in so that a Python traceback ends up in the exception text below.
  const CommandResult res = run_command(std::string(kPython) + " '" + (dir.path() / "oracle.py").string() + "' '" +
                                        (dir.path() / "in.txt").string() + "' '" + (dir.path() / "out.txt").string() +
                                        "' 2>&1");
  if (res.status != 0) throw std::runtime_error("python oracle failed: " + res.output);
  std::vector<std::string> out;
  std::istringstream lines(read_file(dir.path() / "out.txt"));
  std::string line;
  while (std::getline(lines, line)) out.push_back(from_hex(line));
  if (out.size() != inputs.size()) throw std::runtime_error("python oracle answered " + std::to_string(out.size()) + " of " + std::to_string(inputs.size()));
  return out;
}

// Equal text means equal bits: 1.0 gives 3ff0000000000000, and -0.0 differs from 0.0 although the
// two compare equal.
std::string double_bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits);
  return text;
}

}  // namespace quorvane::testing
