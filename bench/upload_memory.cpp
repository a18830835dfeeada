// Peak memory of one content upload through the page-facing proxy: the page's JSON message
// as the bridge receives it, parsed by the bridge and answered through the proxy on a
// signed-in host object. Each call runs in a fresh child process, which reports its peak
// resident size (getrusage), its size once the message text is in memory (the floor: the
// program, its libraries, the open database and the message itself) and its peak once the
// bridge has parsed the message (what the call itself adds comes after).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "child_memory.h"
#include "api/api.h"
#include "app/webview_api_proxy.h"
#include "core/db/factory.h"
#include "platform/webview/bridge.h"
#include "signed_in_host.h"
#include "support/test_env.h"
#include "utils/base64.h"
#include "utils/constants.h"

namespace {

using quorvane::bench::current_rss_bytes;
using quorvane::bench::kMiB;
using quorvane::bench::peak_rss_bytes;

namespace fs = std::filesystem;
using quorvane::api::Json;
using quorvane::testing::TempDir;

const std::string kToken = "bench-token";

struct Figures {
  double floor = 0;  // bytes resident once the message is built
  double parsed = 0;  // the peak once the bridge has parsed the message, before the call
  double peak = 0;   // the child's peak resident bytes
  bool accepted = false;
};

// Runs `work` in a child process and answers its four figures, or false.
bool upload_in_child(const std::function<bool(double& floor, double& parsed)>& work, Figures& figures) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double floor = 0, parsed = 0;
    const bool accepted = work(floor, parsed);
    const double out[4] = {floor, parsed, peak_rss_bytes(), accepted ? 1.0 : 0.0};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double in[4] = {0, 0, 0, 0};
  const bool got = ::read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  figures = {in[0], in[1], in[2], in[3] != 0};
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The message the page's script sends for upload_file_content with `base64_chars`
// characters of Base64 (a workbook of three quarters of that many bytes).
std::string upload_message(std::size_t base64_chars) {
  std::vector<std::uint8_t> bytes(base64_chars / 4 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::string message = "{\"token\":\"" + kToken + "\",\"id\":\"1\",\"name\":\"upload_file_content\",\"args\":[\"";
  message += quorvane::utils::base64_encode(bytes, quorvane::utils::Base64Alphabet::Standard);
  message += "\",\"Payments.xlsx\"]}";
  return message;
}

// One upload on a fresh signed-in host in `dir`; true when it was accepted.
bool upload(const fs::path& dir, std::size_t base64_chars, double& floor, double& parsed) {
  auto api = quorvane::bench::signed_in_host(dir);
  quorvane::app::WebviewApiProxy proxy(api);
  const std::vector<std::string> names = proxy.names();

  const std::string message = upload_message(base64_chars);
  floor = current_rss_bytes();
  quorvane::bench::reset_peak();  // building the message is the bench's, not the upload's
  // The bridge refuses a message past its limit before reading it, as the window answers.
  std::optional<quorvane::platform::webview::PageCall> call;
  try {
    call = quorvane::platform::webview::parse_page_call(message, kToken);
  } catch (const std::invalid_argument& e) {
    parsed = peak_rss_bytes();
    std::fprintf(stderr, "  %zu MiB of Base64: refused by the bridge: %s\n", base64_chars >> 20, e.what());
    quorvane::core::db::close_all_db_instances();
    return false;
  }
  parsed = peak_rss_bytes();
  const Json reply = Json::parse(quorvane::platform::webview::answer_page_call(proxy, names, *call));
  const bool accepted = reply["ok"] == true && reply["value"].value("success", false);
  std::fprintf(stderr, "  %zu MiB of Base64: %s\n", base64_chars >> 20,
               accepted ? "accepted" : reply["value"].value("error", reply.dump()).substr(0, 120).c_str());
  quorvane::core::db::close_all_db_instances();
  return accepted;
}

void measure(benchmark::State& state, std::size_t base64_chars, bool expect_accepted) {
  TempDir dir;
  Figures figures;
  for (auto _ : state) {
    if (!upload_in_child([&](double& floor, double& parsed) { return upload(dir.path(), base64_chars, floor, parsed); },
                  figures)) {
      state.SkipWithError("the upload's child failed");
      return;
    }
  }
  if (figures.accepted != expect_accepted) state.SkipWithError(expect_accepted ? "refused" : "accepted");
  state.counters["base64_MiB"] = static_cast<double>(base64_chars) / kMiB;
  state.counters["floor_MiB"] = figures.floor / kMiB;
  state.counters["parsed_MiB"] = figures.parsed / kMiB;
  state.counters["peak_MiB"] = figures.peak / kMiB;
}

// 100 MiB of Base64 (75 MiB of workbook) is past the limit: refused before decoding.
void BM_RefusedUpload100MiB(benchmark::State& state) { measure(state, 100u << 20, false); }
// The largest workbook taken (the limit itself), as the page sends it.
void BM_AcceptedUploadAtTheLimit(benchmark::State& state) {
  measure(state, static_cast<std::size_t>(quorvane::utils::constants::MAX_WORKBOOK_UPLOAD_BYTES / 3 * 4), true);
}
// The 75 MiB of Base64 of the report that first showed the problem.
void BM_AcceptedUpload75MiB(benchmark::State& state) { measure(state, 75u << 20, true); }

BENCHMARK(BM_RefusedUpload100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AcceptedUploadAtTheLimit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AcceptedUpload75MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
