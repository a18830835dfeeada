// The testing seam of the working files: a hook at the steps a kill may land on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::utils::testing {

// Called with "created" and the file's path once a working file exists, locked, and with
// "synced" once its content is flushed (just before it is renamed into place), on the
// thread that made it. Empty in the product; an empty function removes the hook.
void set_scratch_hook(std::function<void(std::string_view step, const std::string& path)> hook);

}  // namespace quorvane::utils::testing
