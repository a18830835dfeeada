// The testing seam of the data folder: the once-per-process takeovers run again.
#pragma once

namespace quorvane::utils::testing {

// Forgets that this process already ran the takeovers, so the next get_data_dir() runs
// them again.
void reset_takeovers();

}  // namespace quorvane::utils::testing
