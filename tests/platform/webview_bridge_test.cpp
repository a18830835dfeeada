// The bridge's message and reply texts and the navigation rules, without a display.
#include <gtest/gtest.h>

#include <thread>

#include "platform/webview/bridge.h"
#include "platform/webview/navigation.h"

namespace quorvane::platform::webview {
namespace {

// Script API whose outcome depends on the call: "boom" throws a std::exception, "odd" throws
// something else, and any other name returns its arguments, or a text with broken UTF-8 if there
// are none.
class RecordingApi final : public ScriptApi {
 public:
  std::vector<std::string> names() const override { return {"echo", "boom", "odd"}; }
  Json call(const std::string& name, const Json& args) override {
    // Logged before the throws, so failed calls show up in the list too.
    calls.push_back(name);
    if (name == "boom") throw std::runtime_error("Failed to insert job: disk I/O error");
    // An int has no what(), so the answer has to come from a handler that catches every type.
    if (name == "odd") throw 42;
    if (args.empty()) return Json{{"text", std::string("caf\xc3")}};  // cut UTF-8 from the host
    return Json{{"args", args}};
  }
  std::vector<std::string> calls;
};

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Both parameters are raw JSON, not plain text: the caller writes the quotes. message("7", "[]")
// therefore carries a number as its id, and only R"("7")" would make it a string.
std::string message(const std::string& id, const std::string& args) {
  return R"({"token":")" + kToken + R"(","id":)" + id + R"(,"name":"echo","args":)" + args + "}";
}

// nested(3) gives [[[]]], so the argument is the exact depth.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(WebviewBridgeMessages, PageCallsAreReadOnlyWithTheTokenAnIdAndAnArgumentList) {
  auto call = parse_page_call(message(R"("a1b2c3d4e5f60718-12")", R"([1,"a",{"k":null}])"), kToken);
  EXPECT_EQ(call.id, "a1b2c3d4e5f60718-12");
  EXPECT_EQ(call.name, "echo");
  EXPECT_EQ(call.args, Json::parse(R"([1,"a",{"k":null}])"));

  struct Case {
    std::string message;
    std::string error;
  };
  // Only the levels of the arguments count: nested(64) passes further down although the message
  // object encloses it, and nested(65) is refused. The depth error also comes before the syntax
  // error, as the unclosed rows show.
  const std::string deep = "Page call arguments are nested more than 64 levels deep";
  // Wrong or missing tokens have an error of their own; other faults in shape share one text. An
  // id must be a string and is refused when it is empty, holds blanks, quotes or brackets, or
  // reaches 65 characters.
  const std::vector<Case> refused = {
      {"not json", "Malformed page call"},
      {R"(["echo"])", "Malformed page call"},
      {R"({"id":"1","name":"echo","args":[]})", "Page call without the bridge token"},
      {R"({"token":"guess","id":"1","name":"echo","args":[]})", "Page call without the bridge token"},
      {R"({"token":7,"id":"1","name":"echo","args":[]})", "Page call without the bridge token"},
      {R"({"token":")" + kToken + R"(","id":"1","args":[]})", "Malformed page call"},
      {R"({"token":")" + kToken + R"(","id":"1","name":3,"args":[]})", "Malformed page call"},
      {R"({"token":")" + kToken + R"(","name":"echo","args":[]})", "Malformed page call"},
      {message("7", "[]"), "Malformed page call"},
      {message(R"("")", "[]"), "Malformed page call"},
      {message(R"("a b")", "[]"), "Malformed page call"},
      {message(R"("');x('")", "[]"), "Malformed page call"},
      {message('"' + std::string(65, 'a') + '"', "[]"), "Malformed page call"},
      {message(R"("1")", R"("a")"), "Malformed page call"},
      {R"({"token":")" + kToken + R"(","id":"1","name":"echo"})", "Malformed page call"},
      // Depth is refused on the raw text, before any parse: 100,000 levels would overflow
      // the stack of a recursive copy, and an unclosed one too.
      {message(R"("1")", "[" + nested(100000) + "]"), deep},
      {message(R"("1")", std::string(100000, '[')), deep},
      {message(R"("1")", "[" + std::string(50000, '{') + "]"), deep},
      {message(R"("1")", nested(65)), deep},
  };
  for (const auto& c : refused) {
    try {
      parse_page_call(c.message, kToken);
      ADD_FAILURE() << "accepted " << c.message.substr(0, 200);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.message.substr(0, 200);
      // Knowing the token is what gets a call accepted, so an error text must not give it away.
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
    }
  }

  // A message longer than the largest upload needs is refused before it is read at all.
  {
    // The text alone fills the limit, so the JSON around it pushes the message over.
    const std::string huge = message(R"("1")", "[\"" + std::string(kMaxMessageBytes, 'a') + "\"]");
    try {
      parse_page_call(huge, kToken);
      // Prints the size and not the message, which would put some 96 MiB into the test log.
      ADD_FAILURE() << "accepted a message of " << huge.size() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Page call message is longer than 96 MiB");
    }
  }

  // 64 levels are fine, and brackets inside texts (escaped quotes too) are no nesting.
  EXPECT_EQ(parse_page_call(message(R"("1")", nested(64)), kToken).args, Json::parse(nested(64)));
  // If the escaped quote were taken as the end of the first text, inside and outside would swap
  // from there on, and the 1,000 braces of the second text would count as nesting and be refused.
  const std::string bracket_text = R"(["\"[[[[" ,")" + std::string(1000, '{') + R"("])";
  EXPECT_EQ(parse_page_call(message(R"("1")", bracket_text), kToken).args.size(), 2u);
}

// Long texts (an uploaded file's Base64) are read whole, the rest by the parser: every form
// of argument reads as the parser alone reads it.
TEST(WebviewBridgeMessages, LongTextsReadAsTheParserReadsThem) {
  const std::string big(70000, 'Q');
  const std::string quoted = '"' + big + '"';
  const std::vector<std::string> args = {
      "[" + quoted + "]",
      "[" + quoted + "," + quoted + ",\"short\"]",
      "[{\"content\":" + quoted + ",\"name\":\"a.csv\"},[" + quoted + "]]",
      "[{" + quoted + ":1}]",                                    // a long key stays a key
      "[\"" + big + "\\n" + big + "\"]",                         // an escape inside
      "[\"" + big + "\xc3\xa9\"]",                               // text beyond ASCII
      "[\"\\u0000" + big + "\"]",                                // a NUL the page wrote itself
      "[" + quoted + " , 1]",
  };
  for (const auto& a : args) {
    const std::string text = message(R"("1")", a);
    // The expected value comes from parsing the same message with Json::parse, so a row needs only
    // its input.
    EXPECT_EQ(parse_page_call(text, kToken).args, Json::parse(text)["args"]) << a.substr(0, 80);
  }
  // What the parser refuses stays refused: an unclosed long text, a raw line break in one.
  for (const std::string& a : {"[\"" + big, "[\"" + big + "\n\"]", "[" + quoted}) {
    try {
      (void)parse_page_call(message(R"("1")", a), kToken);
      ADD_FAILURE() << "accepted " << a.substr(0, 80);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Malformed page call");
    }
  }
}

TEST(WebviewBridgeMessages, AnswersCarryTheResultTheErrorTextOrTheUnknownName) {
  RecordingApi api;
  auto names = api.names();
  // Parses the reply again, so the checks compare values and do not depend on key order or on how
  // characters are escaped.
  auto answer = [&](const std::string& name, Json args) {
    return Json::parse(answer_page_call(api, names, PageCall{"1", name, std::move(args)}));
  };
  EXPECT_EQ(answer("echo", Json::parse(R"([1,"é"])")), Json::parse(R"({"ok":true,"value":{"args":[1,"é"]}})"));
  EXPECT_EQ(answer("boom", Json::array()),
            Json::parse(R"({"ok":false,"error":"Failed to insert job: disk I/O error"})"));
  EXPECT_EQ(answer("odd", Json::array()), Json::parse(R"({"ok":false,"error":"Unknown error"})"));
  // A name that is not in the list is answered with the name itself as the error text.
  EXPECT_EQ(answer("_secret", Json::array()), Json::parse(R"({"ok":false,"error":"_secret"})"));
  EXPECT_EQ(answer("no_such", Json::array()), Json::parse(R"({"ok":false,"error":"no_such"})"));
  // Bytes that are not UTF-8 are replaced, never a failed reply.
  EXPECT_EQ(answer("echo", Json::array()), Json::parse(R"({"ok":true,"value":{"text":"caf\ufffd"}})"));
  // The two unknown names are absent, so they were turned away without reaching the API.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"echo", "boom", "odd", "echo"}));

  // Replies are plain ASCII so they pass unchanged through any C string.
  std::string text = reply_value(Json{{"name", "Café ✓"}});
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

TEST(WebviewBridgeMessages, PageScriptCarriesTheNamesAndTheTokenAsLiterals) {
  // The second name holds a quote and a closing script tag. The quote must come out escaped, or it
  // would end the literal early; the tag is expected unchanged.
  std::string script = bridge_script({"get_jobs", "odd\"name</script>"}, kToken);
  EXPECT_NE(script.find(R"(["get_jobs","odd\"name</script>"])"), std::string::npos) << script;
  EXPECT_NE(script.find("\"" + kToken + "\""), std::string::npos);
  // The test for window.webkit has to come first, since reading messageHandlers from an undefined
  // object would throw in the page.
  EXPECT_NE(script.find("window.webkit && window.webkit.messageHandlers"), std::string::npos);
  EXPECT_NE(new_bridge_token(), new_bridge_token());
  EXPECT_EQ(new_bridge_token().size(), 32u);
}

TEST(WebviewBridgeMessages, WaitingForPageCallsEndsWhenTheLastOneEnds) {
  // With nothing in flight even a wait of zero succeeds. The count is reached through free
  // functions, so a scope left open elsewhere in the process would fail this test.
  EXPECT_TRUE(wait_for_page_calls(std::chrono::milliseconds(0)));
  // Held by pointer so that the other thread can end the call at a chosen moment with reset().
  auto scope = std::make_unique<PageCallScope>();
  EXPECT_EQ(page_calls_in_flight(), 1u);
  // False means that the time ran out with a call still open.
  EXPECT_FALSE(wait_for_page_calls(std::chrono::milliseconds(20)));
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scope.reset();
  });
  // The call ends about 50 ms in, and the wait should return then. Ten seconds is only the upper
  // bound, wide enough for a slow machine.
  EXPECT_TRUE(wait_for_page_calls(std::chrono::seconds(10)));
  // Joined before the locals go: the thread uses scope by reference, and destroying a std::thread
  // that is still joinable ends the program.
  ender.join();
  EXPECT_EQ(page_calls_in_flight(), 0u);
}

TEST(WebviewNavigation, OnlyTheEntryPageStaysAndWebLinksLeaveForTheBrowser) {
  const std::optional<std::string> entry = "file:///opt/Quorvane%20App/webui/index.html";
  struct Case {
    std::string uri;
    bool link;
    NavigationVerdict verdict;
  };
  // The entry page is matched with %20 and a blank as equal, the scheme in any case, and query and
  // fragment left out; the same path under https is refused. The link flag decides for web
  // addresses: the same https page opens outside when it is set and is refused when not. For
  // javascript, data and ftp the flag does not help.
  const std::vector<Case> cases = {
      {"file:///opt/Quorvane%20App/webui/index.html", false, NavigationVerdict::kAllow},
      {"file:///opt/Quorvane App/webui/index.html#vendors", true, NavigationVerdict::kAllow},
      {"FILE:///opt/Quorvane%20App/webui/index.html?tab=jobs", false, NavigationVerdict::kAllow},
      {"file:///opt/Quorvane%20App/webui/other.html", true, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", false, NavigationVerdict::kRefuse},
      {"about:blank", false, NavigationVerdict::kAllow},
      {"about:srcdoc", false, NavigationVerdict::kAllow},
      {"https://example.invalid/help", true, NavigationVerdict::kOpenExternally},
      {"HTTP://example.invalid/", true, NavigationVerdict::kOpenExternally},
      {"mailto:ap@example.invalid", true, NavigationVerdict::kOpenExternally},
      {"https://example.invalid/help", false, NavigationVerdict::kRefuse},
      {"http://127.0.0.1:8000/webui/index.html", false, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", true, NavigationVerdict::kRefuse},
      {"data:text/html,<p>x</p>", true, NavigationVerdict::kRefuse},
      {"ftp://example.invalid/f", true, NavigationVerdict::kRefuse},
      {"https://opt/Quorvane%20App/webui/index.html", false, NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri, entry, c.link), c.verdict) << c.uri;
  // An inline page has no entry document: nothing but blank frames stays.
  EXPECT_EQ(decide_navigation(*entry, std::nullopt, false), NavigationVerdict::kRefuse);
  EXPECT_EQ(decide_navigation("about:blank", std::nullopt, false), NavigationVerdict::kAllow);
}

}  // namespace
}  // namespace quorvane::platform::webview
