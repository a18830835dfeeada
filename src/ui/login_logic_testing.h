// The test seam of the sign-in: a step a test can run inside it. Only tests include this header.
#pragma once

#include <functional>

namespace quorvane::ui::testing {

// Runs in every sign-in after the password was found right and its key derived, before the
// check under the statement lock and the switch; an empty function removes it. Set it before
// the threads that sign in start.
void set_before_sign_in_switch(std::function<void()> step);

}  // namespace quorvane::ui::testing
