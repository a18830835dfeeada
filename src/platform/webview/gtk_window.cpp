// The window on GTK 3 and WebKitGTK 4.1: one GtkWindow holding one WebKitWebView, the
// script bridge over a script-message channel with replies, and the navigation guard.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/webview/bridge.h"
#include "platform/webview/navigation.h"
#include "platform/webview/window.h"
#include "utils/log.h"

namespace quorvane::platform::webview {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("platform.webview"); }

std::mutex identity_mutex;
std::string program_class;  // guarded by identity_mutex; the window class the desktop groups by

// GTK may only be set up once, on the main thread.
void ensure_gtk() {
  static const bool ready = [] {
    bool ok = gtk_init_check(nullptr, nullptr);
    {
      // GTK's set-up derives its own class from the program name; ours goes on top.
      std::lock_guard lock(identity_mutex);
      if (ok && !program_class.empty()) gdk_set_program_class(program_class.c_str());
    }
    // GTK adopts the user's locale; numbers must keep parsing and printing the same way
    // in every module, so the numeric part goes back to the C locale.
    std::setlocale(LC_NUMERIC, "C");
    return ok;
  }();
  if (!ready) throw std::runtime_error("Cannot open a display for the window");
}

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) throw std::runtime_error("Cannot form the page address: " + error_text(error));
  std::string text(uri);
  g_free(uri);
  return text;
}

// What the worker threads of one window's calls share with it; the window may be gone
// before a call ends.
struct BridgeState {
  std::shared_ptr<ScriptApi> api;  // never null
  std::vector<std::string> names;  // read once at creation, never changed
  std::string token;               // fixed at creation
};

// The web view as far as a late answer may reach it: set while the toplevel exists,
// cleared on the GUI thread when it goes, and read only there.
struct LiveView {
  WebKitWebView* view = nullptr;
};

class GtkWebviewWindow final : public Window {
 public:
  GtkWebviewWindow(const WindowOptions& options, const Page& page, std::shared_ptr<ScriptApi> api);
  ~GtkWebviewWindow() override;

  void set_icon(const std::string& path) override;
  void navigate(const Page& page) override;
  void evaluate_script(const std::string& script) override;
  void close() override;
  void run(bool debug) override;

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_responsive_changed(WebKitWebView*, GParamSpec*, gpointer self);

  void allow_automation();

  gboolean handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // Starts the call's worker; answers the error text when it cannot start.
  std::optional<std::string> start_call(PageCall call);

  // The toplevel while it exists; cleared by its destroy signal. Shared so that a close()
  // from another thread never touches a destroyed widget.
  std::shared_ptr<GtkWidget*> widget_ = std::make_shared<GtkWidget*>(nullptr);
  WebKitWebView* view_ = nullptr;                  // child of the toplevel; valid while it exists
  std::shared_ptr<LiveView> live_view_ = std::make_shared<LiveView>();  // view_ for answers that come late
  WebKitUserContentManager* content_ = nullptr;    // owned by view_; valid while it exists
  std::shared_ptr<BridgeState> bridge_;            // null for a window without a script API
  std::optional<std::string> entry_uri_;           // the only document the bridge answers
  std::function<void(const std::string&)> open_external_;  // empty: refused links are only logged
  GMainLoop* loop_ = nullptr;                      // while run() runs
  std::string automation_name_;                    // browser name a WebDriver session asks for
  bool automation_ = false;                        // view_ is controlled by automation
  std::optional<std::chrono::steady_clock::time_point> last_termination_;  // of the page's web process
};

GtkWebviewWindow::GtkWebviewWindow(const WindowOptions& options, const Page& page, std::shared_ptr<ScriptApi> api)
    : open_external_(options.open_external) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  *widget_ = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.icon_path) {
    GError* error = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), options.icon_path->c_str(), &error)) {
      std::string text = error_text(error);
      gtk_widget_destroy(window);
      throw ArgumentTypeError("Window icon " + *options.icon_path + " cannot be used: " + text);
    }
  }

  content_ = webkit_user_content_manager_new();
  if (api) {
    bridge_ = std::make_shared<BridgeState>(BridgeState{api, api->names(), new_bridge_token()});
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannelName, nullptr);
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(bridge_->names, bridge_->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  automation_ = options.automation;
  automation_name_ = options.title;
  // A view that WebDriver drives must say so when it is made; it stays our one view, with
  // the bridge, the navigation guard and the entry page of any other run.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content_);  // the view holds it from here on
  live_view_->view = view_;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  if (automation_) allow_automation();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  navigate(page);
}

GtkWebviewWindow::~GtkWebviewWindow() {
  if (automation_) {
    // The default context outlives the window; its sessions live as long as the process,
    // which ends when this window goes.
    g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
  }
  if (GtkWidget* window = *widget_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window, this);
    *widget_ = nullptr;
    live_view_->view = nullptr;
    gtk_widget_destroy(window);
  }
}

void GtkWebviewWindow::set_icon(const std::string& path) {
  GtkWidget* window = *widget_;
  if (window == nullptr) throw std::runtime_error("The window is closed");
  GError* error = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), path.c_str(), &error)) {
    throw std::runtime_error("Window icon " + path + " cannot be used: " + error_text(error));
  }
}

void GtkWebviewWindow::navigate(const Page& page) {
  if (*widget_ == nullptr) throw std::runtime_error("The window is closed");
  if (page.html) {
    entry_uri_.reset();
    webkit_web_view_load_html(view_, page.html->c_str(), nullptr);
  } else {
    entry_uri_ = file_uri(page.path);
    webkit_web_view_load_uri(view_, entry_uri_->c_str());
  }
}

void GtkWebviewWindow::evaluate_script(const std::string& script) {
  if (*widget_ == nullptr) throw std::runtime_error("The window is closed");
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWebviewWindow::close() {
  dispatch([widget = std::weak_ptr<GtkWidget*>(widget_)] {
    auto held = widget.lock();
    if (held && *held != nullptr) gtk_window_close(GTK_WINDOW(*held));
  });
}

void GtkWebviewWindow::run(bool debug) {
  GtkWidget* window = *widget_;
  if (window == nullptr) return;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, debug);
  gtk_widget_show_all(window);
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

void GtkWebviewWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWebviewWindow*>(self);
  *window->widget_ = nullptr;
  window->live_view_->view = nullptr;
  window->view_ = nullptr;
  window->content_ = nullptr;
  if (window->loop_ != nullptr) g_main_loop_quit(window->loop_);
}

void GtkWebviewWindow::allow_automation() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  // driver.quit() closes the view: the program ends as when the user closes the window.
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  logger()->warn("WebKit automation is allowed in this window");
}

void GtkWebviewWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* window = static_cast<GtkWebviewWindow*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, window->automation_name_.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkWebviewWindow::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The session gets the window's own view (no reference passes: the window keeps it).
  return static_cast<GtkWebviewWindow*>(self)->view_;
}

void GtkWebviewWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<GtkWebviewWindow*>(self);
  if (GtkWidget* widget = *window->widget_) gtk_widget_destroy(widget);
}

void GtkWebviewWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                 gpointer self) {
  auto* window = static_cast<GtkWebviewWindow*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                                                                         : "it was ended";
  // The page's answers still on their way went with it; the host keeps the sign-in, and a
  // new copy of the entry page takes the session up again, as a reload does.
  // A page that takes its process down at once each time is not loaded in a loop.
  const auto now = std::chrono::steady_clock::now();
  const bool again_at_once = window->last_termination_ && now - *window->last_termination_ < std::chrono::seconds(5);
  window->last_termination_ = now;
  if (again_at_once) {
    logger()->error("The page's web process ended ({}) again at once; the page is not loaded again", why);
    // A plain notice in place of the page: it has no bridge, the window only says what to do.
    if (window->view_ != nullptr)
      webkit_web_view_load_html(window->view_,
                                "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font-family:"
                                "sans-serif;margin:2em\"><p>The window stopped working. Close Quorvane and start it "
                                "again.</p></body></html>",
                                nullptr);
    return;
  }
  logger()->error("The page's web process ended ({}); loading the page again", why);
  if (window->entry_uri_ && window->view_ != nullptr) webkit_web_view_load_uri(window->view_, window->entry_uri_->c_str());
}

void GtkWebviewWindow::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_is_web_process_responsive(view)) logger()->info("The page answers again");
  else logger()->warn("The page does not answer: its web process is busy or stuck");
}

gboolean GtkWebviewWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<GtkWebviewWindow*>(self)->handle_script_message(value, reply);
}

gboolean GtkWebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkWebviewWindow*>(self)->handle_policy(decision, type);
}

gboolean GtkWebviewWindow::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Everything is read from `value` while the signal runs, and refusals answer through
  // the reply as plain text: no JavaScript engine object is kept past this handler. The
  // context of `value` belongs to the web view, which retires it when it has been idle
  // and makes a new one; a reference held across a long call outlived it and tore a
  // whole engine down from our reply code. Accepted calls answer through the page's
  // own table of calls (settle_script), and the reply goes unanswered, which the web
  // view resolves as undefined when the handler returns.
  auto refuse = [reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return TRUE;
  };
  // Only our entry page in the main frame holds the token; the address check also covers
  // a main frame that somehow left the entry page.
  const char* current = webkit_web_view_get_uri(view_);
  if (!entry_uri_ || current == nullptr || !same_document(current, *entry_uri_)) {
    logger()->warn("Refused a page call from {}", utils::log_safe(current != nullptr ? current : ""));
    return refuse("Page calls are only answered for the entry page");
  }
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  PageCall call;
  try {
    call = parse_page_call(message, bridge_->token);
  } catch (const std::invalid_argument& e) {
    logger()->warn("Refused a page call: {}", e.what());
    return refuse(e.what());
  }
  if (auto error = start_call(std::move(call))) return refuse(*error);
  return TRUE;
}

std::optional<std::string> GtkWebviewWindow::start_call(PageCall call) {
  auto scope = std::make_unique<PageCallScope>();
  std::string name = call.name;
  try {
    // Each call gets a thread of its own, so a slow call never holds up another; the
    // answer travels back to the GUI thread before it touches the web view, and reaches
    // it only while the view lives and still shows the entry page.
    std::thread([state = bridge_, call = std::move(call), view = std::weak_ptr<LiveView>(live_view_),
                 entry = entry_uri_.value_or(""), scope = std::move(scope)]() mutable {
      logger()->debug("Page call: {}", utils::log_safe(call.name));
      std::string text = answer_page_call(*state->api, state->names, call);
      std::string script = settle_script(state->token, call.id, text);
      text.clear();
      dispatch([view, entry = std::move(entry), script = std::move(script), name = call.name] {
        auto live = view.lock();
        if (!live || live->view == nullptr) return;
        const char* current = webkit_web_view_get_uri(live->view);
        if (current == nullptr || !same_document(current, entry)) {
          logger()->warn("Dropped the answer of {}: the window left its entry page", utils::log_safe(name));
          return;
        }
        webkit_web_view_evaluate_javascript(live->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        logger()->debug("Page call answered: {}", utils::log_safe(name));
      });
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    logger()->error("Cannot start a thread for the page call {}: {}", utils::log_safe(name), e.what());
    return std::string("Cannot start the call: ") + e.what();
  }
}

gboolean GtkWebviewWindow::handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw_uri != nullptr ? raw_uri : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool link = new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = decide_navigation(uri, entry_uri_, link);
  if (verdict == NavigationVerdict::kAllow && !new_window) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::kOpenExternally) {
    if (open_external_) {
      logger()->info("Opening {} in the default browser", utils::log_safe(uri));
      open_external_(uri);
    } else {
      logger()->warn("No browser to open {} in", utils::log_safe(uri));
    }
  } else {
    logger()->warn("Refused navigation to {}", utils::log_safe(uri));
  }
  return TRUE;
}

gboolean run_task(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    logger()->error("GUI task failed: {}", e.what());
  } catch (...) {
    logger()->error("GUI task failed");
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::unique_ptr<Window> Window::create(const WindowOptions& options, const Page& page, std::shared_ptr<ScriptApi> api) {
  ensure_gtk();
  return std::make_unique<GtkWebviewWindow>(options, page, std::move(api));
}

void dispatch(std::function<void()> task) {
  // Always queued for the loop: invoking would run the task on the calling thread
  // whenever no loop holds the main context (before run(), after the window closed).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

void set_application_identity(const std::string& application_id, const std::string& display_name) {
  g_set_prgname(application_id.c_str());
  g_set_application_name(display_name.c_str());
  std::lock_guard lock(identity_mutex);
  program_class = display_name;
}

}  // namespace quorvane::platform::webview
