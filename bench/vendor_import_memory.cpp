// Peak memory of one vendor CSV import of large files: each run goes in a fresh child
// process, which reports its peak resident size (getrusage) and its size just before the
// run (the floor: the program, its libraries and the open database). The import reads and
// checks the whole file before it writes; its peak beyond the floor should stay within a
// small multiple of the file.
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
#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/factory.h"
#include "support/test_env.h"
#include "ui/vendors/operations/vendor_operations.h"

namespace {

using quorvane::bench::current_rss_bytes;
using quorvane::bench::in_child;
using quorvane::bench::kMiB;
using quorvane::bench::peak_rss_bytes;

namespace fs = std::filesystem;
using quorvane::testing::TempDir;

// A file of a header and `count` copies of `line`, written without holding it.
void write_lines(const fs::path& path, const std::string& header, const std::string& line, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out << header;
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += line;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min<std::size_t>(4096, count - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n * line.size()));
    done += n;
  }
}

// One import of `file` into a fresh signed-in database; `floor` is the size just before it.
void run_import(const fs::path& dir, const fs::path& file, double& floor) {
  ::setenv("HOME", dir.c_str(), 1);
  auto db = std::make_shared<quorvane::core::db::Database>((dir / "bench.db").string());
  for (const auto& binding : quorvane::core::db::store_bindings()) binding.attach(*db);
  db->set_crypto(std::string("bench password"), std::string("bench-machine"));
  quorvane::ui::vendors::VendorOperations ops(*db);
  floor = current_rss_bytes();
  auto result = ops.import_vendors_from_csv(file.string());
  benchmark::DoNotOptimize(result);
  std::fprintf(stderr, "  %s: %s\n", file.filename().c_str(), result.message.substr(0, 120).c_str());
}

void measure(benchmark::State& state, const std::string& header, const std::string& line, std::size_t count) {
  TempDir dir;
  const fs::path file = dir.path() / "vendors.csv";
  write_lines(file, header, line, count);
  double floor = 0, peak = 0;
  for (auto _ : state) {
    fs::remove(dir.path() / "bench.db");
    if (!in_child([&](double& f) { run_import(dir.path(), file, f); }, floor, peak)) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  const double file_bytes = static_cast<double>(fs::file_size(file));
  state.counters["file_MiB"] = file_bytes / kMiB;
  state.counters["floor_MiB"] = floor / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["above_floor_per_file"] = (peak - floor) / file_bytes;
}

// 1,000,000 short rows of one name (3.9 MB): the first adds the vendor, the rest change nothing.
void BM_PeakMillionShortRows(benchmark::State& state) { measure(state, "name\r\n", "ab\r\n", 1000000); }
// 8 MiB of "a" rows.
void BM_PeakEightMiBOfARows(benchmark::State& state) { measure(state, "name\n", "a\n", 4 * 1024 * 1024 - 3); }
// 32 MiB of blank lines after the header: no record at all.
void BM_PeakThirtyTwoMiBOfBlankLines(benchmark::State& state) {
  measure(state, "name\n", "\n", 32 * 1024 * 1024 - 5);
}

BENCHMARK(BM_PeakMillionShortRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PeakEightMiBOfARows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PeakThirtyTwoMiBOfBlankLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
