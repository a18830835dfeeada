// The page's file dialogs on the window toolkit's native chooser.
#pragma once

#include <memory>

#include "api/desktop.h"

namespace quorvane::app {

// Turns a dialog request into the native chooser's options (each filter's pattern text
// split at ";" and blanks) and waits for the user's choice on the calling thread.
std::shared_ptr<api::FileDialogs> native_file_dialogs();

}  // namespace quorvane::app
