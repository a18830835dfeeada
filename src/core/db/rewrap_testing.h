// The test seam of the password change's re-wrap: a step a test can run at its points.
// Only tests include this header.
#pragma once

#include <functional>

namespace quorvane::core::db::testing {

// Where a re-wrap is when the step runs.
enum class RewrapStep {
  rewrapped,   // a pass re-wrapped its values; next it checks the table again (no lock held)
  committing,  // under the statement lock, every value checked; next the one transaction
};

// Runs `step` at those points of every re-wrap in the process, with the pass (from 0); an
// empty function removes it. Set it before the change starts.
void set_rewrap_step(std::function<void(RewrapStep step, int pass)> step);

}  // namespace quorvane::core::db::testing
