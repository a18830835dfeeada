// The spreadsheet reader alone on a 100,000-row payment report (13 columns, shared or
// inline strings, numbers and dates), beside its floor: inflating the same sheet's XML
// with libzip and doing nothing with it. Both read the workbook's bytes in memory, as a
// conversion does; they run interleaved (reader, floor, reader, floor, ...) and the
// medians are reported, so the ratio holds under the machine's changing load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/xlsx/reader.h"
#include "platform/xlsx/zip_archive.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace {

namespace qt = quorvane::testing;
namespace xlsx = quorvane::platform::xlsx;

constexpr int kRows = 100000;
constexpr int kRounds = 25;

const std::string& report(bool inline_strings) {
  static std::unique_ptr<std::string> shared[2];
  auto& slot = shared[inline_strings ? 1 : 0];
  if (!slot) {
    qt::TempDir dir;
    const std::filesystem::path path = dir.path() / "report.xlsx";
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
    slot = std::make_unique<std::string>(qt::read_file(path));
  }
  return *slot;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Work>
double ms_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void read_report(benchmark::State& state, bool inline_strings) {
  const std::string& workbook = report(inline_strings);
  std::vector<double> reader, floor;
  std::size_t rows = 0, inflated = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      reader.push_back(ms_of([&] {
        const auto sheet = xlsx::read_first_sheet(bytes_of(workbook));
        rows = sheet.rows.size() - 1;
        benchmark::DoNotOptimize(sheet.rows.data());
      }));
      floor.push_back(ms_of([&] {
        const xlsx::ZipArchive archive(bytes_of(workbook));
        xlsx::InflateBudget budget(1ull << 32);
        inflated = 0;
        archive.read("xl/worksheets/sheet1.xml", budget, [&](const char* data, std::size_t size) {
          benchmark::DoNotOptimize(data);
          inflated += size;
        });
      }));
    }
  }
  const double reader_ms = median(reader), floor_ms = median(floor);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["sheet_xml_MiB"] = static_cast<double>(inflated) / (1024.0 * 1024.0);
  state.counters["reader_ms"] = reader_ms;
  state.counters["inflate_ms"] = floor_ms;
  state.counters["x_inflate"] = reader_ms / floor_ms;
}

void BM_ReadFirstSheet_SharedStrings(benchmark::State& state) { read_report(state, false); }
void BM_ReadFirstSheet_InlineStrings(benchmark::State& state) { read_report(state, true); }

BENCHMARK(BM_ReadFirstSheet_SharedStrings)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadFirstSheet_InlineStrings)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
