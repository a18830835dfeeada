// The only object the window's script bridge receives: the host object's page methods by
// name, frozen when the proxy is made, and nothing else of the host.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "platform/webview/window.h"

namespace quorvane::app {

// A name the page may not reach; what() is exactly the name.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebviewApiProxy final : public platform::webview::ScriptApi {
 public:
  // Lists the host's members in ascending code-point order and keeps every name that does
  // not begin with "_" and names a callable member; a member that cannot be fetched is
  // left out. Nothing added to the host later is ever exposed.
  explicit WebviewApiProxy(std::shared_ptr<api::Api> api);

  // The exposed names, a fresh copy in the same order.
  std::vector<std::string> names() const override;
  // The member `name`, fetched from the host at this moment; AttributeError(name) for a
  // name outside the list.
  api::Api::Handler lookup(const std::string& name) const;
  // lookup(name)(args).
  api::Json call(const std::string& name, const api::Json& args) override;

 private:
  const std::shared_ptr<api::Api> api_;    // borrowed for the proxy's whole life; never null
  const std::vector<std::string> allowed_;  // sorted, non-empty names without a leading "_"
};

}  // namespace quorvane::app
