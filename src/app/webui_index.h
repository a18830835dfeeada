// The search for the web UI's entry page, webui/index.html, among the places an
// explicit setting, a source-tree run and an installed layout put it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::app {

// Names the entry page before every other place when set and not empty.
inline const std::string WEBUI_INDEX_ENV = "QUORVANE_WEBUI_INDEX";

// The places to try, in order, without repeats (compared by their text): the variable's
// value, then for the program folder, the launch folder and the current folder in turn
// X/webui/index.html and X/source/webui/index.html. A folder that cannot be worked out
// (program or launch folder) drops its pair; a current folder that cannot be read throws.
std::vector<std::filesystem::path> candidate_webui_index_paths();

// The absolute, link-resolved path of the first candidate that is a regular file (a link
// to one counts), logged as "Web UI entrypoint: ..."; nullopt after logging the candidates
// and the run-time facts at ERROR when there is none.
std::optional<std::string> resolve_webui_index_path();

}  // namespace quorvane::app
