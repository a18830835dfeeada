// The spreadsheet reader alone on a 100,000-row payment report (13 columns, shared
// strings, numbers and dates), in rows per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/xlsx/reader.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace {

namespace qt = quorvane::testing;

constexpr int kRows = 100000;

struct Report {
  qt::TempDir dir;
  std::filesystem::path path = dir.path() / "report.xlsx";
};

const Report& report(bool inline_strings) {
  static std::unique_ptr<Report> shared[2];
  auto& slot = shared[inline_strings ? 1 : 0];
  if (!slot) {
    slot = std::make_unique<Report>();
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
    qt::write_workbook(slot->path, std::vector<qt::WbSheet>{{"Payments", rows}}, {.inline_strings = inline_strings});
  }
  return *slot;
}

void read_report(benchmark::State& state, bool inline_strings) {
  const Report& r = report(inline_strings);
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto sheet = quorvane::platform::xlsx::read_first_sheet(r.path);
    rows += sheet.rows.size() - 1;
    benchmark::DoNotOptimize(sheet.rows.data());
  }
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_ReadFirstSheet_SharedStrings(benchmark::State& state) { read_report(state, false); }
void BM_ReadFirstSheet_InlineStrings(benchmark::State& state) { read_report(state, true); }

BENCHMARK(BM_ReadFirstSheet_SharedStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFirstSheet_InlineStrings)->Unit(benchmark::kMillisecond);

}  // namespace
