// Peak memory of one job run on hostile and large workbooks: each run goes in a fresh
// child process, which reports its peak resident size (getrusage) and its size just before
// the run (the floor: the program, its libraries and the stored job).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "child_memory.h"
#include "core/convert.h"
#include "core/db/base.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/store_bindings.h"
#include "support/convert_fixtures.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace {

using quorvane::bench::current_rss_bytes;
using quorvane::bench::in_child;
using quorvane::bench::kMiB;
using quorvane::bench::peak_rss_bytes;

namespace fs = std::filesystem;
using quorvane::testing::TempDir;

void write_sheet(const fs::path& path, int rows, const std::string& cells, const std::string& text);

std::string vendor_name(int i) { return "Prairie Supply " + std::to_string(100 + i) + " Ltd."; }

// A sheet of `rows` rows by `width` columns whose every cell uses shared string 0.
void write_shared_string_sheet(const fs::path& path, int rows, int width, const std::string& text) {
  std::string cells;
  for (int c = 0; c < width; ++c) cells += "<c t=\"s\"><v>0</v></c>";
  write_sheet(path, rows, cells, text);
}

void write_rows(const fs::path& path, const std::string& rows_xml, const std::string& text);

// A sheet of `rows` rows of the cells `cells`, with `text` as shared string 0.
void write_sheet(const fs::path& path, int rows, const std::string& cells, const std::string& text) {
  std::string xml;
  xml.reserve(static_cast<std::size_t>(rows) * (cells.size() + 11));
  for (int r = 0; r < rows; ++r) xml += "<row>" + cells + "</row>";
  write_rows(path, xml, text);
}

// A sheet whose <sheetData> holds `rows_xml`, with `text` as shared string 0.
void write_rows(const fs::path& path, const std::string& rows_xml, const std::string& text) {
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  sheet += rows_xml;
  sheet += "</sheetData></worksheet>";
  const std::string ns = "http://schemas.openxmlformats.org/";
  quorvane::testing::write_zip(
      path,
      {{"[Content_Types].xml", "<Types xmlns=\"" + ns + "package/2006/content-types\"/>"},
       {"_rels/.rels", "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
                           "officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
       {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" + ns +
                               "officeDocument/2006/relationships\"><sheets><sheet name=\"Report\" sheetId=\"1\" "
                               "r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" + ns +
            "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
            "Type=\"" + ns + "officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "spreadsheetml/2006/main\"><si><t>" + text + "</t></si></sst>"},
       {"xl/worksheets/sheet1.xml", sheet}});
}

// The 100,000-row report: payment rows over 100 vendors with bank details, an audit header
// every 50 rows.
void write_big_report(const fs::path& path) {
  quorvane::testing::PaymentReport report;
  for (int row = 0; row < 100000; ++row) {
    if (row % 50 == 0) report.audit(std::to_string(30000 + row / 50));
    else report.payment(vendor_name(row % 100), 10.0 + (row % 1000) * 0.01, std::to_string(row));
  }
  report.write(path, quorvane::testing::WbOptions{true});
}

// One job run of the workbook at `path` on a fresh signed-in database; `floor` is the
// size just before the run.
void run_job(const fs::path& dir, const fs::path& workbook, bool with_vendors, double& floor) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto db = std::make_shared<quorvane::core::db::Database>((dir / "bench.db").string());
  for (const auto& binding : quorvane::core::db::store_bindings()) binding.attach(*db);
  db->set_crypto(std::string("bench password"), std::string("bench-machine"));
  (void)db->settings->set_setting("export_folder", (dir / "exports").string());
  (void)db->settings->set_setting("due_date_mode", "fixed");
  (void)db->settings->set_setting("due_date_fixed", "2025-01-31");
  for (int i = 0; with_vendors && i < 100; ++i) {
    quorvane::core::db::VendorData v;
    v.name = vendor_name(i);
    v.institution_number = "003";
    v.transit_number = std::to_string(10000 + i);
    v.account_number = std::to_string(1000000 + i * 37);
    (void)db->vendors->insert_vendor(v);
  }
  std::int64_t job_id = 0;
  {
    quorvane::core::db::NewJob job;
    job.input_file = quorvane::testing::file_bytes(workbook);
    job.input_filename = "Payments.xlsx";
    job_id = db->jobs->insert_job(job);
  }
  floor = current_rss_bytes();
  auto result = quorvane::core::EFTConverter(db).process_job(job_id, true);
  benchmark::DoNotOptimize(result);
  std::fprintf(stderr, "  %s: %s\n", workbook.filename().c_str(),
               result.success ? "converted" : (result.errors.empty() ? "failed" : result.errors.front().substr(0, 160).c_str()));
}

void measure(benchmark::State& state, const std::function<void(const fs::path&)>& write, bool with_vendors) {
  TempDir dir;
  const fs::path workbook = dir.path() / "case.xlsx";
  double floor = 0, peak = 0;
  // The workbook is written in a child of its own, so the writer's memory is not the run's.
  if (!in_child([&](double&) { write(workbook); }, floor, peak)) {
    state.SkipWithError("writing the workbook failed");
    return;
  }
  for (auto _ : state) {
    if (!in_child([&](double& f) { run_job(dir.path(), workbook, with_vendors, f); }, floor, peak)) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  state.counters["floor_MiB"] = floor / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["workbook_MiB"] = static_cast<double>(fs::file_size(workbook)) / kMiB;
}

void BM_PeakOneSharedStringIn5MCells(benchmark::State& state) {
  measure(state, [](const fs::path& p) { write_shared_string_sheet(p, 383846, 13, std::string(100, 'v')); }, false);
}
void BM_PeakShortStringIn5MCells(benchmark::State& state) {
  measure(state, [](const fs::path& p) { write_shared_string_sheet(p, 384615, 13, "Short vendor name"); }, false);
}
void BM_PeakOneMiBStringIn500Cells(benchmark::State& state) {
  measure(state, [](const fs::path& p) { write_shared_string_sheet(p, 500, 1, std::string(1024 * 1024, 'm')); }, false);
}
// The largest text the reader still takes, as the payee of every payment row: each row
// names a payee nobody knows.
void BM_PeakOneMiBPayeeIn190Rows(benchmark::State& state) {
  measure(state, [](const fs::path& p) {
    std::string gap;
    for (int c = 0; c < 9; ++c) gap += "<c/>";
    write_sheet(p, 191, "<c/><c/><c t=\"s\"><v>0</v></c>" + gap + "<c><v>12.5</v></c>", std::string(1024 * 1024, 'p'));
  }, false);
}
// One audit header of a megabyte over 100,000 payments: the number is held once, not once
// for each payment under it.
void BM_PeakOneMiBAuditOver100000Payments(benchmark::State& state) {
  measure(state, [](const fs::path& p) {
    std::string gap;
    for (int c = 0; c < 9; ++c) gap += "<c/>";
    const std::string payment = "<row><c/><c><v>7</v></c><c t=\"inlineStr\"><is><t>Prairie Supply 100 Ltd.</t></is></c>" +
                                gap + "<c><v>12.5</v></c></row>";
    std::string rows = "<row><c t=\"inlineStr\"><is><t>Header</t></is></c></row><row><c t=\"s\"><v>0</v></c></row>";
    for (int r = 0; r < 100000; ++r) rows += payment;
    write_rows(p, rows, "Audit #: " + std::string(1024 * 1024, '7'));
  }, true);
}
void BM_Peak100000RowReport(benchmark::State& state) { measure(state, write_big_report, true); }

BENCHMARK(BM_PeakOneSharedStringIn5MCells)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakShortStringIn5MCells)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakOneMiBStringIn500Cells)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakOneMiBPayeeIn190Rows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakOneMiBAuditOver100000Payments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Peak100000RowReport)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
