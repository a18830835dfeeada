// Memory and time of page calls given the largest arguments the page can send: each call
// arrives as the page's JSON message, is parsed by the bridge and answered through the
// page-facing proxy on a signed-in host object holding a few jobs and vendors. Each call
// runs in a fresh child process, which reports its resident size once the message text is
// in memory (the floor: program, libraries, open database and the message), its peak, and
// the call's wall time from the parse to the reply. Every call must stay under 512 MiB and
// 2 s. Cases are interleaved with a floor call (a tiny get_jobs) that shows what the
// machine gives a call at that moment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "app/webview_api_proxy.h"
#include "child_memory.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/store.h"
#include "platform/webview/bridge.h"
#include "signed_in_host.h"
#include "support/test_env.h"
#include "utils/base64.h"
#include "utils/constants.h"

namespace {

namespace fs = std::filesystem;
using quorvane::api::Json;
using quorvane::bench::current_rss_bytes;
using quorvane::bench::kMiB;
using quorvane::testing::TempDir;

const std::string kToken = "bench-token";
// A text as large as the largest upload's Base64: the most a call may have to read.
constexpr auto kBig = static_cast<std::size_t>(quorvane::utils::constants::MAX_WORKBOOK_UPLOAD_BYTES / 3 * 4);
constexpr int kVendors = 20;
constexpr int kJobs = 20;

std::string big_text() { return std::string(kBig, 'a'); }

Json id_list(std::size_t count) {
  Json ids = Json::array();
  for (std::size_t i = 0; i < count; ++i) ids.push_back(1000000 + static_cast<std::int64_t>(i));
  return ids;
}

// One case: the page method and a maker of its arguments (made in the child, so the parent
// never holds them).
struct Case {
  const char* method;
  std::function<Json(const fs::path& dir)> args;
};

std::string message_of(const Case& c, const fs::path& dir) {
  Json call{{"token", kToken}, {"id", "1"}, {"name", c.method}, {"args", c.args(dir)}};
  return call.dump();
}

// A signed-in host in `dir` with kJobs jobs and kVendors vendors with bank numbers.
std::shared_ptr<quorvane::api::Api> prepared_host(const fs::path& dir) {
  auto api = quorvane::bench::signed_in_host(dir);
  (void)api->update_setting("export_folder", (dir / "exports").string());
  for (int i = 0; i < kJobs; ++i) {
    quorvane::core::db::NewJob job;
    job.input_filename = "Payments " + std::to_string(i) + ".xlsx";
    (void)api->db()->jobs->insert_job(job);
  }
  for (int i = 0; i < kVendors; ++i) {
    (void)api->add_vendor({{"name", "Vendor " + std::to_string(i)},
                           {"institution_number", "003"},
                           {"transit_number", "11111"},
                           {"account_number", "1234567"}});
  }
  return api;
}

struct Figures {
  double floor = 0;    // bytes resident once the message text is built
  double parsed = 0;   // the peak once the bridge has parsed the message
  double peak = 0;     // the child's peak resident bytes
  double parse_seconds = 0;  // the bridge's parse
  double seconds = 0;        // the parse and the call
};

void run_case(benchmark::State& state, const Case& c) {
  TempDir dir;
  Figures figures;
  std::string answer;
  for (auto _ : state) {
    double floor = 0, peak = 0;
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const bool ok = quorvane::bench::in_child(
        [&](double& f) {
          ::close(fds[0]);
          auto api = prepared_host(dir.path());
          quorvane::app::WebviewApiProxy proxy(api);
          const auto names = proxy.names();
          const std::string message = message_of(c, dir.path());
          f = current_rss_bytes();
          quorvane::bench::reset_peak();  // building the message is the bench's, not the call's
          const auto start = std::chrono::steady_clock::now();
          // A message the bridge refuses is answered with the refusal, as the window does.
          std::optional<quorvane::platform::webview::PageCall> call;
          std::string reply;
          try {
            call = quorvane::platform::webview::parse_page_call(message, kToken);
          } catch (const std::invalid_argument& e) {
            reply = std::string("refused: ") + e.what();
          }
          const auto parsed_at = std::chrono::steady_clock::now();
          const double more[2] = {quorvane::bench::peak_rss_bytes(),
                                  std::chrono::duration<double>(parsed_at - start).count()};
          if (call) reply = quorvane::platform::webview::answer_page_call(proxy, names, *call);
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const std::string shown = reply.substr(0, 160);
          (void)!::write(fds[1], more, sizeof more);
          (void)!::write(fds[1], &seconds, sizeof seconds);
          (void)!::write(fds[1], shown.data(), shown.size());
          ::close(fds[1]);
          quorvane::core::db::close_all_db_instances();
        },
        floor, peak);
    ::close(fds[1]);
    double more[2] = {0, 0};
    double seconds = 0;
    const bool got = ::read(fds[0], more, sizeof more) == static_cast<ssize_t>(sizeof more) &&
                     ::read(fds[0], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    answer.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fds[0]);
    if (!ok || !got) {
      state.SkipWithError("the call's child failed");
      return;
    }
    figures = {floor, more[0], peak, more[1], seconds};
  }
  std::fprintf(stderr, "  %s: floor %.0f MiB, parsed %.0f MiB, peak %.0f MiB; parse %.0f ms, all %.0f ms: %s\n",
               c.method, figures.floor / kMiB, figures.parsed / kMiB, figures.peak / kMiB,
               figures.parse_seconds * 1000, figures.seconds * 1000, answer.substr(0, 110).c_str());
  state.counters["floor_MiB"] = figures.floor / kMiB;
  state.counters["parsed_MiB"] = figures.parsed / kMiB;
  state.counters["peak_MiB"] = figures.peak / kMiB;
  state.counters["parse_ms"] = figures.parse_seconds * 1000;
  state.counters["call_ms"] = figures.seconds * 1000;
  if (figures.peak > 512 * kMiB) state.SkipWithError("over 512 MiB");
  if (figures.seconds > 2) state.SkipWithError("over 2 s");
}

const Case kFloor{"get_jobs", [](const fs::path&) { return Json::array({12, 0}); }};

const Case kCases[] = {
    {"get_jobs", [](const fs::path&) { return Json::array({12, 0, big_text()}); }},
    {"get_vendors", [](const fs::path&) { return Json::array({50, 0, big_text()}); }},
    {"get_jobs", [](const fs::path&) { return Json::array({12, 0, nullptr, big_text(), big_text()}); }},
    {"get_vendors", [](const fs::path&) { return Json::array({50, 0, nullptr, big_text(), big_text()}); }},
    {"get_vendors", [](const fs::path&) { return Json::array({-1, 0}); }},
    {"delete_jobs", [](const fs::path&) { return Json::array({id_list(1000000)}); }},
    {"delete_vendors", [](const fs::path&) { return Json::array({id_list(1000000)}); }},
    {"delete_jobs", [](const fs::path&) { return Json::array({id_list(quorvane::core::db::store::MAX_IDS_PER_CALL)}); }},
    {"delete_vendors",
     [](const fs::path&) { return Json::array({id_list(quorvane::core::db::store::MAX_IDS_PER_CALL)}); }},
    {"login", [](const fs::path&) { return Json::array({big_text(), big_text()}); }},
    {"add_vendor", [](const fs::path&) { return Json::array({{{"name", big_text()}}}); }},
    {"update_vendor", [](const fs::path&) { return Json::array({1, {{"notes", big_text()}}}); }},
    {"update_setting", [](const fs::path&) { return Json::array({"company_name", big_text()}); }},
    {"open_external_url", [](const fs::path&) { return Json::array({"https://" + big_text()}); }},
    {"upload_file",
     [](const fs::path& dir) {
       quorvane::testing::write_file(dir / "report.xlsx", std::string(1000, 'x'));
       return Json::array({(dir / "report.xlsx").string(), big_text()});
     }},
    {"upload_file_content",
     [](const fs::path&) {
       return Json::array({quorvane::utils::base64_encode(std::vector<std::uint8_t>(1000, 1),
                                                          quorvane::utils::Base64Alphabet::Standard),
                           big_text()});
     }},
    {"import_vendors_from_csv_content", [](const fs::path&) { return Json::array({big_text()}); }},
    {"export_vendors_to_csv", [](const fs::path&) { return Json::array({"/" + big_text()}); }},
    {"export_email_settings", [](const fs::path&) { return Json::array({"/" + big_text()}); }},
    {"backup_database", [](const fs::path&) { return Json::array({"/" + big_text()}); }},
    {"get_job", [](const fs::path&) { return Json::array({big_text()}); }},
    {"get_vendor", [](const fs::path&) { return Json::array({big_text()}); }},
    {"view_csv", [](const fs::path&) { return Json::array({big_text()}); }},
};

// Work and floor interleaved: each case is followed by the floor call.
void register_cases() {
  int n = 0;
  for (const auto& c : kCases) {
    const std::string name = std::to_string(n++) + "_" + c.method;
    benchmark::RegisterBenchmark(name.c_str(), [&c](benchmark::State& s) { run_case(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark((name + "_floor").c_str(), [](benchmark::State& s) { run_case(s, kFloor); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

const int kRegistered = (register_cases(), 0);

}  // namespace
