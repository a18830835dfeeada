// Python oracle: inputs and answers travel as hex of their UTF-8 bytes, so any character
// (line breaks included) passes through unchanged.
#include "support/python_oracle.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"

namespace quorvane::testing {

namespace {

std::string to_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<std::string> python_map(const std::string& script, const std::vector<std::string>& inputs) {
  TempDir dir;
  std::string in;
  for (const std::string& s : inputs) in += to_hex(s) + "\n";
  write_file(dir.path() / "in.txt", in);
  write_file(dir.path() / "oracle.py",
             script +
                 "\n\nimport sys as _sys\n"
                 "with open(_sys.argv[1]) as _in, open(_sys.argv[2], 'w') as _out:\n"
                 "    for _line in _in:\n"
                 "        _s = bytes.fromhex(_line.strip()).decode('utf-8')\n"
                 "        _out.write(str(f(_s)).encode('utf-8', 'surrogatepass').hex() + '\\n')\n");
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

}  // namespace quorvane::testing
