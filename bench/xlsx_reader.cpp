// The spreadsheet reader alone on a 100,000-row payment report (13 columns, numbers, dates
// and text), in three copies: shared strings as Excel-like writers store them, the same
// with every part indented (one line per tag, as LibreOffice and Gnumeric can write it),
// and inline strings. Beside them is the floor: inflating the inline copy's sheet XML with
// libzip and doing nothing with it. Everything reads the workbook's bytes in memory, as a
// conversion does; the copies and the floor run interleaved (shared, indented, inline,
// floor, shared, ...) and the medians are reported, so the ratios hold under the machine's
// changing load.
//
// QUORVANE_BENCH_WORKBOOKS=<folder> also writes the three copies there (shared.xlsx,
// indented.xlsx, inline.xlsx) and reads those files when they exist, so two builds of the
// reader can be timed on the very same bytes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/xlsx/reader.h"
#include "platform/xlsx_indented.h"
#include "platform/xlsx/zip_archive.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace {

namespace qt = quorvane::testing;
namespace xlsx = quorvane::platform::xlsx;

constexpr int kRows = 100000;
constexpr int kRounds = 25;

enum Copy { kShared, kIndented, kInline, kCopies };
constexpr const char* kFileNames[kCopies] = {"shared.xlsx", "indented.xlsx", "inline.xlsx"};

void write_report(const std::filesystem::path& path, bool inline_strings) {
  std::vector<qt::WbRow> rows = {{"Audit #:", "Ref", "Vendor", "Cheque", "Date", "Memo", "", "", "", "", "", "", "Amount"}};
  for (int i = 0; i < kRows; ++i) {
    if (i % 50 == 0) {
      rows.push_back({"Audit #: " + std::to_string(10000 + i / 50)});
      continue;
    }
    rows.push_back({{}, 1000 + i, "Vendor " + std::to_string(i % 100) + " Ltd.", "EFT",
                    qt::WbDate{2025, 1 + i % 12, 1 + i % 28}, "Invoice " + std::to_string(i), {}, {}, {}, {}, {}, {},
                    (i % 100000) / 4.0 + 0.25});
  }
  qt::write_workbook(path, std::vector<qt::WbSheet>{{"Payments", rows}}, {.inline_strings = inline_strings});
}

// The three copies' bytes, made once (or read from QUORVANE_BENCH_WORKBOOKS).
const std::string& report(Copy copy) {
  static std::unique_ptr<std::string> copies[kCopies];
  if (!copies[copy]) {
    qt::TempDir dir;
    const char* shared_folder = std::getenv("QUORVANE_BENCH_WORKBOOKS");
    const std::filesystem::path folder = shared_folder != nullptr ? std::filesystem::path(shared_folder) : dir.path();
    const std::filesystem::path path = folder / kFileNames[copy];
    if (!std::filesystem::exists(path)) {
      if (copy == kIndented) {
        const std::filesystem::path plain = dir.path() / "plain.xlsx";
        write_report(plain, false);
        qt::write_indented_workbook(plain, path, {});
      } else {
        write_report(path, copy == kInline);
      }
    }
    copies[copy] = std::make_unique<std::string>(qt::read_file(path));
  }
  return *copies[copy];
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CPU time of the whole process (the reader and its read-ahead thread), in ms.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The work's wall time, what a user waits for, and its CPU time, which the machine's other
// work disturbs less, both in ms.
struct Took {
  double wall_ms;
  double cpu_ms;
};

template <class Work>
Took ms_of(Work&& work) {
  const double cpu = process_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          process_cpu_ms() - cpu};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

void BM_ReadFirstSheet(benchmark::State& state) {
  for (int copy = 0; copy < kCopies; ++copy) (void)report(static_cast<Copy>(copy));
  std::vector<double> wall[kCopies], cpu[kCopies], floor;
  std::size_t rows[kCopies] = {};
  std::size_t inflated = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int copy = 0; copy < kCopies; ++copy) {
        const Took took = ms_of([&] {
          const auto sheet = xlsx::read_first_sheet(bytes_of(report(static_cast<Copy>(copy))));
          rows[copy] = sheet.rows.size() - 1;
          benchmark::DoNotOptimize(sheet.rows.data());
        });
        wall[copy].push_back(took.wall_ms);
        cpu[copy].push_back(took.cpu_ms);
      }
      floor.push_back(ms_of([&] {
                        const xlsx::ZipArchive archive(bytes_of(report(kInline)));
                        xlsx::InflateBudget budget(1ull << 32);
                        inflated = 0;
                        archive.read("xl/worksheets/sheet1.xml", budget, [&](const char* data, std::size_t size) {
                          benchmark::DoNotOptimize(data);
                          inflated += size;
                        });
                      }).wall_ms);
    }
  }
  if (rows[kShared] != rows[kInline] || rows[kIndented] != rows[kInline]) state.SkipWithError("the copies read apart");
  state.counters["rows"] = static_cast<double>(rows[kInline]);
  state.counters["inline_sheet_xml_MiB"] = static_cast<double>(inflated) / (1024.0 * 1024.0);
  static constexpr const char* kNames[kCopies] = {"shared", "indented", "inline"};
  for (int copy = 0; copy < kCopies; ++copy) {
    state.counters[std::string(kNames[copy]) + "_ms"] = median(wall[copy]);
    state.counters[std::string(kNames[copy]) + "_cpu_ms"] = median(cpu[copy]);
  }
  state.counters["inflate_ms"] = median(floor);
  state.counters["shared_x_inline"] = median(wall[kShared]) / median(wall[kInline]);
  state.counters["indented_x_inline"] = median(wall[kIndented]) / median(wall[kInline]);
  state.counters["indented_cpu_x_inline"] = median(cpu[kIndented]) / median(cpu[kInline]);
  state.counters["inline_x_inflate"] = median(wall[kInline]) / median(floor);
}

BENCHMARK(BM_ReadFirstSheet)->Unit(benchmark::kMillisecond)->Iterations(1);

// Said beside the load average that the library prints.
[[maybe_unused]] const bool kCpuNamed = (benchmark::AddCustomContext("cpu_model", cpu_model()), true);

}  // namespace
