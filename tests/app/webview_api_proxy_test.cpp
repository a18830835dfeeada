// The page-facing proxy over a real host object with extra members of a test's own.
#include "app/webview_api_proxy.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvane::app {
namespace {

using api::Json;

// The host object with members of every kind the listing must sort out.
class HostWithExtras : public api::Api {
 public:
  HostWithExtras() {
    register_method("b", [](const Json&) { return Json("b"); });
    register_method("a", [this](const Json& args) { return Json{{"a", args}, {"calls", ++calls}}; });
    register_method("_c", [](const Json&) { return Json("private"); });
    register_method("flag", Handler{});  // a member that cannot be called
    register_method("\xc3\xa9t\xc3\xa9", [](const Json&) { return Json("after every ASCII name"); });
  }
  void add_later(const std::string& name) {
    register_method(name, [](const Json&) { return Json("late"); });
  }
  int calls = 0;
};

class WebviewApiProxyTest : public quorvane::testing::QuorvaneTest {};

TEST_F(WebviewApiProxyTest, ListsOnlyCallablePublicNamesInCodePointOrder) {
  auto host = std::make_shared<HostWithExtras>();
  WebviewApiProxy proxy(host);
  std::vector<std::string> expected;
  for (const auto& name : host->member_names()) {
    if (name != "_c" && name != "flag") expected.push_back(name);
  }
  EXPECT_EQ(expected.size(), 49u);  // the 46 page methods and a, b, and the accented name last
  EXPECT_EQ(expected.front(), "a");
  EXPECT_EQ(expected.back(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(proxy.names(), expected);
  // A member added after the proxy was made is never exposed.
  host->add_later("zz_late");
  EXPECT_EQ(proxy.names().size(), 49u);
  EXPECT_THROW(proxy.lookup("zz_late"), AttributeError);
}

TEST_F(WebviewApiProxyTest, LooksUpAllowedNamesAfreshAndRefusesOthersWithTheName) {
  auto host = std::make_shared<HostWithExtras>();
  WebviewApiProxy proxy(host);
  auto first = proxy.lookup("a");
  auto second = proxy.lookup("a");
  EXPECT_EQ(first(Json::array({1})), Json::parse(R"({"a":[1],"calls":1})"));
  EXPECT_EQ(second(Json::array()), Json::parse(R"({"a":[],"calls":2})"));
  EXPECT_EQ(proxy.call("b", Json::array()), "b");

  for (const char* name : {"_c", "flag", "debug", "db", "_api", "_allowed", "A", "missing", ""}) {
    try {
      proxy.lookup(name);
      ADD_FAILURE() << "exposed " << name;
    } catch (const AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(name));
    }
  }
  EXPECT_THROW(proxy.call("_c", Json::array()), AttributeError);
}

TEST_F(WebviewApiProxyTest, NeedsAHost) { EXPECT_THROW(WebviewApiProxy(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace quorvane::app
