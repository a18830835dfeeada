// Entry-page search and its not-found report.
#include "app/webui_index.h"

#include <set>

#include "utils/system_facts.h"
#include "utils/log.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("__main__"); }

fs::path against_cwd(const fs::path& path) {
  return path.is_absolute() ? path : utils::system_facts().current_dir() / path;
}

void add_pair(std::vector<fs::path>& list, const fs::path& base) {
  list.push_back(base / "webui" / "index.html");
  list.push_back(base / "source" / "webui" / "index.html");
}

}  // namespace

std::vector<fs::path> candidate_webui_index_paths() {
  auto& facts = utils::system_facts();
  std::vector<fs::path> list;
  if (auto value = facts.env(WEBUI_INDEX_ENV); value && !value->empty()) list.emplace_back(*value);
  try {
    add_pair(list, fs::weakly_canonical(against_cwd(facts.program_path())).parent_path());
  } catch (...) {
    // No program folder: its two places are not tried.
  }
  try {
    std::string argv0 = facts.argv0();
    if (!argv0.empty()) add_pair(list, fs::weakly_canonical(against_cwd(argv0)).parent_path());
  } catch (...) {
    // No launch folder: its two places are not tried.
  }
  // There is no self-unpacking bundle on this platform, so no extraction folder.
  add_pair(list, fs::absolute(facts.current_dir()));

  std::vector<fs::path> unique;
  std::set<std::string> seen;
  for (auto& candidate : list) {
    if (seen.insert(candidate.string()).second) unique.push_back(std::move(candidate));
  }
  return unique;
}

std::optional<std::string> resolve_webui_index_path() {
  auto candidates = candidate_webui_index_paths();
  for (const auto& candidate : candidates) {
    try {
      fs::path path = against_cwd(candidate);
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) {
        std::string found = fs::canonical(path).string();
        logger()->info("Web UI entrypoint: {}", utils::log_safe(found));
        return found;
      }
    } catch (...) {
      // A place the system refuses to examine is skipped.
    }
  }

  auto log = logger();
  log->error("Web UI entrypoint `index.html` not found.");
  log->error("Tried the following paths:");
  for (const auto& candidate : candidates) log->error("  - {}", utils::log_safe(candidate.string()));
  auto& facts = utils::system_facts();
  auto report = [&](const char* label, auto value_of) {
    try {
      log->error("{}{}", label, utils::log_safe(value_of()));
    } catch (...) {
      // Each fact is reported on its own; one that cannot be read is left out.
    }
  };
  report("Runtime cwd: ", [&] { return fs::canonical(facts.current_dir()).string(); });
  report("Runtime __file__: ", [&] { return facts.program_path().string(); });
  report("Runtime sys.argv[0]: ", [&] { return facts.argv0(); });
  report("Runtime sys.executable: ", [&] { return facts.program_path().string(); });
  return std::nullopt;
}

}  // namespace quorvane::app
