// The window layer with a test host: real pages call through the bridge in a real window on
// an X display of their own (each test runs again in a child under xvfb-run).
#include "platform/webview/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_env.h"

namespace quorvane::platform::webview {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::run_command;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

constexpr const char* kChildMarker = "WEBVIEW_TEST_CHILD";

#define ON_DISPLAY_ONLY() \
  if (quorvane::testing::run_on_display(kChildMarker)) return

std::string xtool() { return std::string(QUORVANE_SOURCE_DIR) + "/tests/platform/webview_xtool.py"; }

// A host whose calls the page drives; "report" hands the page's findings to the test.
class TestHost final : public ScriptApi {
 public:
  std::vector<std::string> names() const override {
    return {"click", "echo", "fail", "loaded", "rendezvous", "report", "where"};
  }

  Json call(const std::string& name, const Json& args) override {
    if (name == "echo") return Json{{"args", args}};
    if (name == "click") return click(args.at(0).get<int>(), args.at(1).get<int>());
    if (name == "fail") throw std::runtime_error(args.at(0).get<std::string>());
    if (name == "where") return Json{{"on_gui_thread", std::this_thread::get_id() == gui_thread_}};
    if (name == "rendezvous") return rendezvous();
    if (name == "loaded") {
      std::lock_guard lock(mutex_);
      if (!loaded_) {
        loaded_ = true;
        loaded_promise_.set_value();
      }
      return nullptr;
    }
    if (name == "report") {
      std::lock_guard lock(mutex_);
      if (!reported_) {
        reported_ = true;
        report_.set_value(args.at(0));
      }
      return Json{{"ok", true}};
    }
    throw std::logic_error("the bridge let an unlisted name through: " + name);
  }

  // Waits until the page has called "loaded", at most `limit`.
  bool wait_until_loaded(std::chrono::seconds limit) {
    return loaded_future_.wait_for(limit) == std::future_status::ready;
  }

  // Waits for the page's report, at most `limit`; null when none came.
  Json wait_for_report(std::chrono::seconds limit) {
    auto future = report_future_;
    if (future.wait_for(limit) != std::future_status::ready) return nullptr;
    return future.get();
  }

 private:
  // A real mouse click at page coordinates, through the display server.
  static Json click(int x, int y) {
    auto result = run_command(std::string(quorvane::testing::kPython) + " " + xtool() + " click --pid " +
                              std::to_string(::getpid()) + " --x " + std::to_string(x) + " --y " +
                              std::to_string(y));
    return Json::parse(result.output, nullptr, false);
  }

  // Two calls that each wait for the other: both see the other only if they overlap.
  Json rendezvous() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    arrival_.notify_all();
    bool met = arrival_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= 2; });
    std::ostringstream id;
    id << std::this_thread::get_id();
    return Json{{"met", met}, {"thread", id.str()}, {"on_gui_thread", std::this_thread::get_id() == gui_thread_}};
  }

  const std::thread::id gui_thread_ = std::this_thread::get_id();  // made on the GUI thread
  std::mutex mutex_;
  std::condition_variable arrival_;
  int arrived_ = 0;        // guarded by mutex_
  bool reported_ = false;  // guarded by mutex_
  bool loaded_ = false;    // guarded by mutex_
  std::promise<void> loaded_promise_;
  std::shared_future<void> loaded_future_ = loaded_promise_.get_future().share();
  std::promise<Json> report_;
  std::shared_future<Json> report_future_ = report_.get_future().share();
};

WindowOptions test_options() {
  WindowOptions options;
  options.title = "Quorvane \u2013 window test";
  options.width = 900;
  options.height = 640;
  options.min_width = 700;
  options.min_height = 500;
  return options;
}

std::string page_with_script(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title></head><body>"
         "<h1>Bridge test</h1>" + body + "</body></html>";
}

// Runs the window until the page reports (or a minute passes) and answers the report.
Json run_until_report(Window& window, TestHost& host, const std::function<void(const Json&)>& on_report = {}) {
  Json report = nullptr;
  std::thread watcher([&] {
    report = host.wait_for_report(std::chrono::seconds(60));
    if (on_report && !report.is_null()) on_report(report);
    window.close();
  });
  window.run(false);
  watcher.join();
  return report;
}

TEST(WebviewBridge, PageCallsResolveRejectAndOverlap) {
  ON_DISPLAY_ONLY();
  TempDir dir;
  write_file(dir.path() / "index.html", page_with_script(R"(<script>
    const api = window.quorvane.api;
    const out = {};
    const failure = (e) => ({ isError: e instanceof Error, message: e.message });
    (async () => {
      out.names = Object.keys(api);
      out.frozen = Object.isFrozen(api) && Object.isFrozen(window.quorvane);
      out.echo = await api.echo(1, 'two', { three: [3.5, null, true] }, 'caf\u00e9 \u2713');
      out.noArgs = await api.echo();
      out.overlap = await Promise.all([api.rendezvous(), api.rendezvous()]);
      out.where = await api.where();
      try { await api.fail('Failed to save: disk full'); out.fail = 'resolved'; } catch (e) { out.fail = failure(e); }
      try { await window.quorvane.call('no_such_method', 1); out.unknown = 'resolved'; } catch (e) { out.unknown = failure(e); }
      try { await window.quorvane.call('_private'); out.privateName = 'resolved'; } catch (e) { out.privateName = failure(e); }
      try { await api.echo({ self: window }); out.cyclic = 'resolved'; } catch (e) { out.cyclic = failure(e); }
      let deep = [];
      for (let i = 0; i < 100000; i += 1) deep = [deep];
      try { await api.echo(deep); out.deepArgs = 'resolved'; } catch (e) { out.deepArgs = failure(e); }
      const channel = window.webkit.messageHandlers.quorvane;
      out.deepMessage = await channel.postMessage('{"args":' + '['.repeat(100000) + ']'.repeat(100000) + '}').then(() => 'resolved', String);
      out.alive = await api.echo('alive');
      window.quorvane = null;
      out.replaced = window.quorvane === null;
      await api.report(out);
    })().catch((e) => api.report({ crash: String(e) }));
  </script>)"));
  auto host = std::make_shared<TestHost>();
  auto window = Window::create(test_options(), Page::from_file(dir.path() / "index.html"), host);
  Json report = run_until_report(*window, *host);

  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("crash")) << report.dump();
  EXPECT_EQ(report["names"], Json::parse(R"(["click","echo","fail","loaded","rendezvous","report","where"])"));
  EXPECT_TRUE(report["frozen"].get<bool>());
  EXPECT_EQ(report["echo"], Json::parse(R"({"args":[1,"two",{"three":[3.5,null,true]},"café ✓"]})"));
  EXPECT_EQ(report["noArgs"], Json::parse(R"({"args":[]})"));

  const Json& overlap = report["overlap"];
  ASSERT_EQ(overlap.size(), 2u);
  EXPECT_TRUE(overlap[0]["met"].get<bool>() && overlap[1]["met"].get<bool>()) << overlap.dump();
  EXPECT_NE(overlap[0]["thread"], overlap[1]["thread"]);
  EXPECT_FALSE(overlap[0]["on_gui_thread"].get<bool>());
  EXPECT_FALSE(report["where"]["on_gui_thread"].get<bool>());

  EXPECT_EQ(report["fail"], Json::parse(R"({"isError":true,"message":"Failed to save: disk full"})"));
  EXPECT_EQ(report["unknown"], Json::parse(R"({"isError":true,"message":"no_such_method"})"));
  EXPECT_EQ(report["privateName"], Json::parse(R"({"isError":true,"message":"_private"})"));
  EXPECT_TRUE(report["cyclic"]["isError"].get<bool>()) << report["cyclic"].dump();
  EXPECT_TRUE(report["deepArgs"]["isError"].get<bool>()) << report["deepArgs"].dump();
  EXPECT_NE(report["deepMessage"].get<std::string>().find("Page call arguments are nested more than 64 levels deep"),
            std::string::npos)
      << report["deepMessage"].dump();
  EXPECT_EQ(report["alive"], Json::parse(R"({"args":["alive"]})"));
  EXPECT_FALSE(report["replaced"].get<bool>()) << "page scripts must not replace the bridge";
}

TEST(WebviewBridge, OnlyTheEntryPageMainFrameCallsAndLinksLeaveForTheBrowser) {
  ON_DISPLAY_ONLY();
  TempDir dir;
  write_file(dir.path() / "other.html", "<!doctype html><title>other</title>");
  write_file(dir.path() / "index.html", page_with_script(R"(
    <a id="web" href="https://example.invalid/page?x=1">web</a>
    <a id="mail" href="mailto:ap@example.invalid">mail</a>
    <a id="blank" href="https://example.invalid/new" target="_blank">new window</a>
    <a id="local" href="other.html">local</a>
    <a id="ftp" href="ftp://example.invalid/file">ftp</a>
    <iframe id="remote" src="https://example.invalid/frame"></iframe>
    <iframe id="inner" srcdoc="<p>inner</p>"></iframe>
    <script>
    const api = window.quorvane.api;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const start = location.href;
    window.addEventListener('load', async () => {
      const out = {};
      try {
        for (const id of ['web', 'mail', 'local', 'ftp']) document.getElementById(id).click();
        const box = document.getElementById('blank').getBoundingClientRect();
        out.clicked = await api.click(Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2));
        location.href = 'file:///etc/hostname';
        await sleep(500);
        out.stayed = location.href === start;
        const frame = document.getElementById('inner').contentWindow;
        out.frameHasBridge = typeof frame.eval('window.quorvane') !== 'undefined';
        const channel = frame.webkit.messageHandlers.quorvane;
        out.forgedReply = await channel.postMessage(JSON.stringify({ token: 'guess', name: 'echo', args: [] })).catch(String);
        out.remoteFrame = (() => { try { return document.getElementById('remote').contentWindow.location.href; } catch (e) { return 'cross-origin'; } })();
      } catch (e) { out.crash = String(e); }
      await api.report(out);
    });
    </script>)"));
  auto host = std::make_shared<TestHost>();
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  auto options = test_options();
  options.open_external = [&](const std::string& uri) {
    std::lock_guard lock(opened_mutex);
    opened.push_back(uri);
  };
  auto window = Window::create(options, Page::from_file(dir.path() / "index.html"), host);
  Json report = run_until_report(*window, *host);

  ASSERT_FALSE(report.is_null()) << "the page never reported (it may have been navigated away)";
  ASSERT_FALSE(report.contains("crash")) << report.dump();
  EXPECT_EQ(report["clicked"], Json::parse(R"({"clicked":true})"));
  EXPECT_TRUE(report["stayed"].get<bool>());
  EXPECT_FALSE(report["frameHasBridge"].get<bool>());
  EXPECT_NE(report["forgedReply"].get<std::string>().find("Page call without the bridge token"), std::string::npos)
      << report.dump();
  EXPECT_NE(report["remoteFrame"], "https://example.invalid/frame");
  std::lock_guard lock(opened_mutex);
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()),
            (std::set<std::string>{"https://example.invalid/page?x=1", "mailto:ap@example.invalid",
                                   "https://example.invalid/new"}));
}

TEST(WebviewWindow, TitleSizeSmallestSizeAndIconReachTheDisplay) {
  ON_DISPLAY_ONLY();
  TempDir dir;
  auto icon = dir.path() / "icon.png";
  ASSERT_EQ(run_command("convert -size 32x32 xc:'#42A5F5' " + icon.string()).status, 0);
  write_file(dir.path() / "not-an-image.png", "plain text");
  write_file(dir.path() / "index.html", page_with_script(
      "<script>window.addEventListener('load', () => window.quorvane.api.report({ loaded: true }));</script>"));

  auto host = std::make_shared<TestHost>();
  auto options = test_options();
  options.icon_path = (dir.path() / "not-an-image.png").string();
  EXPECT_THROW(Window::create(options, Page::from_file(dir.path() / "index.html"), host), ArgumentTypeError);

  options.icon_path = icon.string();
  auto window = Window::create(options, Page::from_file(dir.path() / "index.html"), host);
  EXPECT_THROW(window->set_icon((dir.path() / "missing.png").string()), std::runtime_error);
  Json seen;
  Json report = run_until_report(*window, *host, [&](const Json&) {
    auto found = run_command(std::string(quorvane::testing::kPython) + " " + xtool() + " find --pid " +
                             std::to_string(::getpid()) + " --timeout 20");
    seen = Json::parse(found.output, nullptr, false);
  });
  ASSERT_FALSE(report.is_null());
  ASSERT_TRUE(seen.is_object() && seen["found"].get<bool>()) << seen.dump();
  const Json& shown = seen["window"];
  EXPECT_EQ(shown["title"], "Quorvane \u2013 window test");
  EXPECT_EQ(shown["width"], 900);
  EXPECT_EQ(shown["height"], 640);
  EXPECT_EQ(shown["min_width"], 700);
  EXPECT_EQ(shown["min_height"], 500);
  EXPECT_TRUE(shown["has_icon"].get<bool>());
}

TEST(WebviewWindow, ClosingFromTheWindowManagerEndsRunAndHostScriptsRunInThePage) {
  ON_DISPLAY_ONLY();
  TempDir dir;
  write_file(dir.path() / "index.html",
             page_with_script("<p id=\"p\">page</p><script>window.quorvane.api.loaded();</script>"));
  auto host = std::make_shared<TestHost>();
  auto window = Window::create(test_options(), Page::from_file(dir.path() / "index.html"), host);
  std::thread driver([&] {
    // The host evaluates a script that calls back through the bridge.
    EXPECT_TRUE(host->wait_until_loaded(std::chrono::seconds(60)));
    dispatch([&] {
      window->evaluate_script(
          "window.quorvane.api.report({ text: document.getElementById('p').textContent, viaScript: true })");
    });
    Json report = host->wait_for_report(std::chrono::seconds(60));
    EXPECT_EQ(report, Json::parse(R"({"text":"page","viaScript":true})"));
    // Then the window manager's close message ends the GUI loop.
    auto closed = run_command(std::string(quorvane::testing::kPython) + " " + xtool() + " close --pid " +
                              std::to_string(::getpid()));
    EXPECT_NE(closed.output.find("\"closed\": 1"), std::string::npos) << closed.output;
  });
  window->run(false);  // returns once the window manager's close arrived
  driver.join();
  EXPECT_THROW(window->navigate(Page::from_html("<p>late</p>")), std::runtime_error);
}

TEST(WebviewWindow, TasksFromOtherThreadsWaitForTheGuiLoop) {
  ON_DISPLAY_ONLY();
  // A page call may end while no loop runs (before run(), or after the window closed):
  // its reply must still wait for the GUI thread, never run on the call's own thread.
  auto window = Window::create(test_options(), Page::from_html(page_with_script("<p>idle</p>")), nullptr);
  auto ran_on = std::make_shared<std::optional<std::thread::id>>();
  std::thread worker([&] {
    dispatch([ran_on] { *ran_on = std::this_thread::get_id(); });
    window->close();
  });
  worker.join();
  EXPECT_FALSE(ran_on->has_value()) << "the task ran on the worker thread";
  window->run(false);  // the queued close ends it
  ASSERT_TRUE(ran_on->has_value());
  EXPECT_EQ(**ran_on, std::this_thread::get_id());
}

TEST(WebviewBridge, CallsStillWorkAfterTheBridgeHasBeenIdleForAWhile) {
  ON_DISPLAY_ONLY();
  // The web view drops its script-message context after ten idle seconds and makes a new
  // one for the next call; neither step may disturb the bridge or the process.
  TempDir dir;
  write_file(dir.path() / "index.html", page_with_script(R"(<script>
    const api = window.quorvane.api;
    (async () => {
      const first = await api.echo('before');
      await new Promise((r) => setTimeout(r, 12000));
      const second = await api.echo('after');
      await api.report({ first, second });
    })().catch((e) => api.report({ crash: String(e) }));
  </script>)"));
  auto host = std::make_shared<TestHost>();
  auto window = Window::create(test_options(), Page::from_file(dir.path() / "index.html"), host);
  Json report = run_until_report(*window, *host);
  EXPECT_EQ(report, Json::parse(R"({"first":{"args":["before"]},"second":{"args":["after"]}})"));
}


// A host whose "hold" calls wait until the page releases them, so that replies can outlive
// the web view's script contexts and the document that asked.
class HoldingHost final : public ScriptApi {
 public:
  std::vector<std::string> names() const override { return {"echo", "hold", "release", "report"}; }

  Json call(const std::string& name, const Json& args) override {
    if (name == "echo") return Json{{"args", args}};
    if (name == "hold") return hold(args.at(0).get<int>(), args.at(1).get<int>());
    if (name == "release") {
      std::lock_guard lock(mutex_);
      int& upto = released_[args.at(0).get<int>()];
      upto = std::max(upto, args.at(1).get<int>());
      changed_.notify_all();
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (!reported_) {
      reported_ = true;
      report_.set_value(args.at(0));
    }
    return nullptr;
  }

  Json wait_for_report(std::chrono::seconds limit) {
    auto future = report_future_;
    if (future.wait_for(limit) != std::future_status::ready) return nullptr;
    return future.get();
  }

  int held_too_long() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  Json hold(int round, int index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(90), [&] { return released_[round] > index; })) ++timed_out_;
    // Large answers, as a conversion or a job list gives: the answer of a held call is
    // built long after the message it answers arrived.
    return Json{{"round", round}, {"index", index}, {"padding", std::string(kHeldAnswerSize, 'y')}};
  }

  static constexpr std::size_t kHeldAnswerSize = 1000000;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> released_;  // guarded by mutex_: per round, the held calls below it may answer
  int timed_out_ = 0;            // guarded by mutex_
  bool reported_ = false;        // guarded by mutex_
  std::promise<Json> report_;
  std::shared_future<Json> report_future_ = report_.get_future().share();
};

TEST(WebviewBridge, RepliesOutliveTheScriptContextsAndTheDocumentThatAsked) {
  ON_DISPLAY_ONLY();
  // Each round: a few hundred overlapping calls, some held past the web view's ten idle
  // seconds (after which it retires the context that messages arrive in), fresh calls in a
  // new context, half the held calls answered, then a reload with the other half still
  // running, so that they answer into a document that is gone.
  TempDir dir;
  write_file(dir.path() / "index.html", page_with_script(R"(<script>
    const api = window.quorvane.api;
    const rounds = 3, held = 20, burst = 200;
    const round = Number(sessionStorage.getItem('round') || '0');
    const sameArgs = (answer, args) => JSON.stringify(answer) === JSON.stringify({ args });
    const burstOf = async (tag) => {
      const calls = [];
      for (let i = 0; i < burst; i += 1) calls.push(api.echo(round, tag, i).then((a) => sameArgs(a, [round, tag, i])));
      return (await Promise.all(calls)).filter((ok) => !ok).length;
    };
    (async () => {
      const wrong = Number(sessionStorage.getItem('wrong') || '0');
      let mismatched = 0;
      const holding = [];
      // A large message first, as an uploaded workbook is.
      const upload = 'x'.repeat(3000000);
      if ((await api.echo(upload)).args[0].length !== upload.length) mismatched += 1;
      for (let i = 0; i < held; i += 1) holding.push(api.hold(round, i));
      mismatched += await burstOf('before');
      await new Promise((r) => setTimeout(r, 11000));
      mismatched += await burstOf('after');
      await api.release(round, held / 2);
      const early = await Promise.all(holding.slice(0, held / 2));
      early.forEach((a, i) => { if (a.round !== round || a.index !== i || a.padding.length !== 1000000) mismatched += 1; });
      sessionStorage.setItem('wrong', String(wrong + mismatched));
      if (round + 1 < rounds) {
        sessionStorage.setItem('round', String(round + 1));
        await api.release(round, held);
        location.reload();
        return;
      }
      await api.release(round, held);
      await Promise.all(holding.slice(held / 2));
      await api.report({ rounds: round + 1, mismatched: wrong + mismatched });
    })().catch((e) => api.report({ crash: String(e) }));
  </script>)"));
  auto host = std::make_shared<HoldingHost>();
  auto window = Window::create(test_options(), Page::from_file(dir.path() / "index.html"), host);
  Json report = nullptr;
  std::thread watcher([&] {
    report = host->wait_for_report(std::chrono::seconds(150));
    window->close();
  });
  window->run(false);
  watcher.join();
  EXPECT_EQ(report, Json::parse(R"({"rounds":3,"mismatched":0})"));
  EXPECT_EQ(host->held_too_long(), 0);
  EXPECT_TRUE(wait_for_page_calls(std::chrono::seconds(30)));
}

// This process's own web content processes, by their parent and name in /proc.
std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read from its closing bracket.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.compare(open + 1, close - open - 1, "WebKitWebProces") == 0)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Counts the page's loads; reports once a load after the first has a working bridge.
class ReloadHost final : public ScriptApi {
 public:
  std::vector<std::string> names() const override { return {"echo", "loaded", "report"}; }

  Json call(const std::string& name, const Json& args) override {
    std::lock_guard lock(mutex_);
    if (name == "echo") return Json{{"args", args}};
    if (name == "loaded") {
      ++loads_;
      changed_.notify_all();
      return loads_;
    }
    report_ = args.at(0);
    changed_.notify_all();
    return nullptr;
  }

  bool wait_for_loads(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return loads_ >= count; });
  }

  Json wait_for_report(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !report_.is_null(); });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int loads_ = 0;         // guarded by mutex_
  Json report_ = nullptr;  // guarded by mutex_
};

TEST(WebviewWindow, AWebProcessThatDiesIsReplacedAndThePageLoadsAgain) {
  ON_DISPLAY_ONLY();
  TempDir dir;
  write_file(dir.path() / "index.html", page_with_script(R"(<script>
    const api = window.quorvane.api;
    (async () => {
      const loads = await api.loaded();
      if (loads > 1) await api.report({ loads, alive: await api.echo('alive') });
    })().catch((e) => api.report({ crash: String(e) }));
  </script>)"));
  auto host = std::make_shared<ReloadHost>();
  auto window = Window::create(test_options(), Page::from_file(dir.path() / "index.html"), host);
  Json report = nullptr;
  std::size_t killed = 0;
  std::thread watcher([&] {
    if (host->wait_for_loads(1, std::chrono::seconds(60))) {
      for (pid_t pid : own_web_processes()) killed += ::kill(pid, SIGKILL) == 0;
      report = host->wait_for_report(std::chrono::seconds(60));
    }
    window->close();
  });
  window->run(false);
  watcher.join();
  EXPECT_GE(killed, 1u);
  EXPECT_EQ(report, Json::parse(R"({"loads":2,"alive":{"args":["alive"]}})"));
}

}  // namespace
}  // namespace quorvane::platform::webview
