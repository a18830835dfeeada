// The conversion engine's test seam: a hook into the export's steps. Only tests include it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::core::testing {

// Called with "export staged" and the staging file's path once an export's bytes are
// written and before the file is renamed into place. Nothing in the product sets it; an
// empty function clears it.
void set_step_hook(std::function<void(std::string_view step, const std::string& path)> hook);

}  // namespace quorvane::core::testing
