// Test workbooks through libxlsxwriter, raw zip archives through Debian's Python.
#include "support/workbook.h"

#include <xlsxwriter.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/test_env.h"

namespace quorvane::testing {

namespace {

// Turns in-memory cell values into .xlsx files through libxlsxwriter, and packs or unpacks plain
// zip archives by handing the work to short Python scripts. For a workbook, each sheet gets its
// own writer, which picks the library call by the type of the cell, and library errors become
// exceptions. The closer releases a workbook that an exception leaves half built; the normal path
// closes it by hand to see the result. For archives, a names file and numbered content files in a
// temporary folder carry the entries between the two languages.
struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb != nullptr) workbook_close(wb);
  }
};

void check(lxw_error err, const std::string& what) {
  if (err != LXW_NO_ERROR) throw std::runtime_error("libxlsxwriter: " + what + ": " + lxw_strerror(err));
}

// Writes the cells of one sheet and keeps the formats it has made. The cache lives as long as the
// writer, so two sheets using the same code get a format each.
class SheetWriter {
 public:
  SheetWriter(lxw_workbook* wb, lxw_worksheet* ws) : wb_(wb), ws_(ws) {}

  void write(lxw_row_t row, lxw_col_t col, const WbValue& value) {
    // Overload resolution on write_one picks the library call, so a new alternative in the variant
    // needs an overload here, or it may convert to an existing one or fail to compile.
    std::visit([&](const auto& v) { write_one(row, col, v); }, value.variant());
  }

 private:
  // Makes a format on first use and returns the same one for later cells with that code, so a
  // thousand "0.00" cells add one format to the sheet's cache.
  lxw_format* number_format(const std::string& code) {
    auto it = formats_.find(code);
    if (it != formats_.end()) return it->second;
    lxw_format* f = workbook_add_format(wb_);
    format_set_num_format(f, code.c_str());
    formats_[code] = f;
    return f;
  }

  // An empty value leaves the cell out of the file, which differs from writing an empty string.
  void write_one(lxw_row_t, lxw_col_t, std::monostate) {}
  void write_one(lxw_row_t r, lxw_col_t c, double v) { check(worksheet_write_number(ws_, r, c, v, nullptr), "number"); }
  void write_one(lxw_row_t r, lxw_col_t c, const std::string& v) {
    check(worksheet_write_string(ws_, r, c, v.c_str(), nullptr), "string");
  }
  void write_one(lxw_row_t r, lxw_col_t c, bool v) { check(worksheet_write_boolean(ws_, r, c, v, nullptr), "boolean"); }
  void write_one(lxw_row_t r, lxw_col_t c, const WbDate& d) {
    lxw_datetime dt{d.year, d.month, d.day, d.hour, d.minute, d.second};
    check(worksheet_write_datetime(ws_, r, c, &dt, number_format(d.format)), "date");
  }
  void write_one(lxw_row_t r, lxw_col_t c, const WbNumber& n) {
    check(worksheet_write_number(ws_, r, c, n.value, number_format(n.format)), "formatted number");
  }
  void write_one(lxw_row_t r, lxw_col_t c, const WbFormula& f) {
    // The test is for presence, not value, so a stored result of 0 is still written as a number.
    // The library does not calculate formulas; a reader sees the result given here.
    if (f.number) {
      check(worksheet_write_formula_num(ws_, r, c, f.formula.c_str(), nullptr, *f.number), "formula");
    } else {
      check(worksheet_write_formula_str(ws_, r, c, f.formula.c_str(), nullptr, f.text_result.c_str()), "formula");
    }
  }
  // Runs at odd positions are bold: {"a", "b", "c"} gives plain a, bold b, plain c. To start with
  // bold text, the runs need a different rule, not just another order of calls.
  void write_one(lxw_row_t r, lxw_col_t c, const WbRich& rich) {
    if (bold_ == nullptr) {
      bold_ = workbook_add_format(wb_);
      format_set_bold(bold_);
    }
    // Sized once up front, because `ptrs` keeps addresses of its elements and growth would move
    // them.
    std::vector<lxw_rich_string_tuple> tuples(rich.runs.size());
    std::vector<lxw_rich_string_tuple*> ptrs;
    for (std::size_t i = 0; i < rich.runs.size(); ++i) {
      tuples[i].format = i % 2 == 1 ? bold_ : nullptr;
      tuples[i].string = const_cast<char*>(rich.runs[i].c_str());
      ptrs.push_back(&tuples[i]);
    }
    // The library finds the end of the list by this null pointer.
    ptrs.push_back(nullptr);
    check(worksheet_write_rich_string(ws_, r, c, ptrs.data(), nullptr), "rich string");
  }

  lxw_workbook* wb_;
  lxw_worksheet* ws_;
  std::map<std::string, lxw_format*> formats_;  // number formats by code, owned by the workbook
  lxw_format* bold_ = nullptr;                  // owned by the workbook
};

std::string quoted(const fs::path& p) {
  std::string out(1, '\'');
  out += p.string();
  out += '\'';
  return out;
}

// "e<i>": the file that carries entry i between us and Python.
std::string entry_file(std::size_t i) {
  std::string name(1, 'e');
  name += std::to_string(i);
  return name;
}

}  // namespace

void write_workbook(const fs::path& path, const std::vector<WbSheet>& sheets, const WbOptions& options) {
  lxw_workbook_options opts{};
  // In constant-memory mode the library keeps just the current row and writes it out when a later
  // one starts. The loops below therefore go row by row; going by columns would lose cells.
  opts.constant_memory = options.inline_strings ? LXW_TRUE : LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(path.c_str(), &opts));
  if (!wb) throw std::runtime_error("libxlsxwriter: cannot create " + path.string());
  for (const WbSheet& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet.name.c_str());
    if (ws == nullptr) throw std::runtime_error("libxlsxwriter: cannot add sheet " + sheet.name);
    SheetWriter writer(wb.get(), ws);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        writer.write(static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), sheet.rows[r][c]);
      }
    }
  }
  // The file is written at this point, so the error matters and the closer would drop it.
  // workbook_close frees the workbook even when it fails, hence release(): otherwise it would be
  // closed twice.
  const lxw_error err = workbook_close(wb.release());
  check(err, "closing " + path.string());
}

void write_workbook(const fs::path& path, const std::vector<WbRow>& rows) {
  // Naming the vector type selects the overload that takes sheets.
  write_workbook(path, std::vector<WbSheet>{{"Report", rows}});
}

// Entry i has its name on line i of "names" and its bytes in "e<i>", so the contents never pass
// through the shell. Entries "a" and "b" give "a\nb\n", which Python splits into a, b and an empty
// piece that [:-1] drops. With no entries just that empty piece is there, and the archive comes
// out empty.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  std::ofstream names(dir.path() / "names", std::ios::binary);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    names << entries[i].first << '\n';
    write_file(dir.path() / entry_file(i), entries[i].second);
  }
  // Closing flushes the buffered names to disk before Python opens the file.
  names.close();
  const std::string script =
      "import sys, zipfile\n"
      "d, out = sys.argv[1], sys.argv[2]\n"
      "names = open(d + '/names', encoding='utf-8').read().split('\\n')[:-1]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i, n in enumerate(names):\n"
      "        z.writestr(n, open(f'{d}/e{i}', 'rb').read())\n";
  write_file(dir.path() / "zip.py", script);
  const CommandResult res =
      run_command(std::string(kPython) + " " + quoted(dir.path() / "zip.py") + " " + quoted(dir.path()) + " " + quoted(path));
  if (res.status != 0) throw std::runtime_error("writing zip failed: " + res.output);
}

// The script reads each entry through its info record rather than by name, so two entries with the
// same name keep their own contents.
std::vector<std::pair<std::string, std::string>> read_zip(const fs::path& path) {
  TempDir dir;
  const std::string script =
      "import sys, zipfile\n"
      "src, d = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(src) as z, open(d + '/names', 'w', encoding='utf-8') as names:\n"
      "    for i, info in enumerate(z.infolist()):\n"
      "        names.write(info.filename + '\\n')\n"
      "        open(f'{d}/e{i}', 'wb').write(z.read(info))\n";
  write_file(dir.path() / "unzip.py", script);
  const CommandResult res =
      run_command(std::string(kPython) + " " + quoted(dir.path() / "unzip.py") + " " + quoted(path) + " " + quoted(dir.path()));
  if (res.status != 0) throw std::runtime_error("reading zip failed: " + res.output);
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream names(dir.path() / "names", std::ios::binary);
  std::string name;
  while (std::getline(names, name)) {
    // The size before the insertion is the index of this entry: the first name reads e0, the
    // second e1.
    entries.emplace_back(name, read_file(dir.path() / entry_file(entries.size())));
  }
  return entries;
}

}  // namespace quorvane::testing
