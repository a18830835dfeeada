// The desktop launcher on GIO's default handlers.
#include "api/desktop.h"

#include "platform/shell/launch.h"

namespace quorvane::api {

namespace {

class GioLauncher final : public Launcher {
 public:
  void open_folder(const std::string& path) override { platform::shell::open_folder(path); }
  void open_link(const std::string& uri) override { platform::shell::open_link(uri); }
};

}  // namespace

std::shared_ptr<Launcher> desktop_launcher() { return std::make_shared<GioLauncher>(); }

}  // namespace quorvane::api
