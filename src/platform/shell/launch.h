// Opening a folder in the file manager and a link in the default browser, through GIO's
// default handlers: never a shell, so no path or link can become a command.
#pragma once

#include <string>

namespace quorvane::platform::shell {

// Shows the folder at `path` with the desktop's default handler for folders. Throws
// std::runtime_error with GIO's reason when it cannot be launched.
void open_folder(const std::string& path);

// True for the links the program hands on: an http, https or mailto address; never a
// mailto link with an "attach" or "attachment" field (in any case or percent-encoding),
// which some mail programs read as a local file to attach.
[[nodiscard]] bool is_openable_link(const std::string& uri);

// Opens `uri` with the desktop's default handler for its scheme. Throws
// std::invalid_argument for a link outside is_openable_link ("Mail links that attach files
// cannot be opened", or "Only http, https and mailto links can be opened"),
// std::runtime_error with GIO's reason when no handler can be launched.
void open_link(const std::string& uri);

}  // namespace quorvane::platform::shell
