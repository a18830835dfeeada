// The page-facing proxy over the host object.
#include "app/webview_api_proxy.h"

#include <algorithm>

namespace quorvane::app {

namespace {

// Freezes a filtered, sorted list of host member names at construction; page calls are checked
// against it before the member is fetched from the host and invoked, so the sorting here is what
// lookup's binary search depends on.
std::vector<std::string> callable_public_names(const std::shared_ptr<api::Api>& host) {
  if (!host) throw std::invalid_argument("WebviewApiProxy needs a host object");
  const api::Api& api = *host;
  std::vector<std::string> names = api.member_names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> allowed;
  for (const auto& name : names) {
    if (name.empty() || name[0] == '_') continue;
    try {
      if (api.member(name)) allowed.push_back(name);
    } catch (...) {
      // A member that cannot be fetched is simply not offered.
    }
  }
  return allowed;
}

}  // namespace

// Members are initialised in declaration order, so api_ already holds the pointer when allowed_ is
// worked out from it; declaring them the other way round would read api_ before it exists.
WebviewApiProxy::WebviewApiProxy(std::shared_ptr<api::Api> api)
    : api_(std::move(api)), allowed_(callable_public_names(api_)) {}

std::vector<std::string> WebviewApiProxy::names() const { return allowed_; }

api::Api::Handler WebviewApiProxy::lookup(const std::string& name) const {
  if (!std::binary_search(allowed_.begin(), allowed_.end(), name)) throw AttributeError(name);
  return api_->member(name);
}

api::Json WebviewApiProxy::call(const std::string& name, const api::Json& args) { return lookup(name)(args); }

}  // namespace quorvane::app
