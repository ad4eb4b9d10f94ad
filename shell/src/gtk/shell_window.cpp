#include "gtk/shell_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "core/acl.hpp"
#include "core/navbar.hpp"
#include "core/settings.hpp"

namespace zshell::gtk {

class ShellWindow {
 public:
  WindowSettings settings;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  /// Set by the first close request, or when the window goes another way.
  bool closing = false;
};

namespace {

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = shell->settings.assets->respond(path ? path : "/", shell->settings.policy, os_random_u64);
  gsize length = response.body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(response.body.data(), length),
                                                             static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", response.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string json;
};

// Every answer reaches WebKit on the main thread, as a value of the context the
// call came in: a context of its own is a JavaScript VM made and torn down per
// answer, which left freed strings in WebKit's string table on this thread.
void deliver_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json) {
  auto* pending = new PendingReply{reply, context, ok, json};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
        std::string envelope = pending->ok ? "{\"ok\":true,\"value\":" + pending->json + "}"
                                           : "{\"ok\":false,\"error\":" + pending->json + "}";
        JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
        g_object_unref(pending->context);
        webkit_script_message_reply_unref(pending->reply);
        return G_SOURCE_REMOVE;
      },
      pending);
}

// Only the bridge script of the top frame can post here (its world is closed
// to pages): it names its frame's address, which admission checks, and the
// window's own address must be one of our pages as well.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  PageCall call;
  gchar* text = jsc_value_to_json(message, 0);
  auto parsed = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  call.top_frame = false;
  if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
    call.command = parsed["cmd"];
    if (parsed.contains("args")) call.args = parsed["args"];
    if (parsed.contains("frame") && parsed["frame"].is_string()) call.origin = parsed["frame"];
    call.top_frame = parsed.value("top", false);
  }
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (!from_local_page(uri ? uri : "", kWindowLabel)) call.origin = uri ? uri : "";
  call.window = std::string(kWindowLabel);
  webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  handle_page_call(*shell->settings.services, call,
                   [reply, context](bool ok, const std::string& json) { deliver_reply(reply, context, ok, json); });
  return TRUE;
}

// On this WebKit version the plain handler still receives a WebKitJavascriptResult.
void on_test_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (shell->settings.on_test_report) shell->settings.on_test_report(text ? text : "");
  g_free(text);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  // Every notification, whatever its kind: the script keeps the bar single.
  webkit_web_view_evaluate_javascript(view, navigation_bar_script().c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  if (event == WEBKIT_LOAD_FINISHED && !shell->settings.test_script.empty()) {
    webkit_web_view_evaluate_javascript(view, shell->settings.test_script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// Links that ask for a new window go to the system when the open rule allows them; never a new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && open_target_allowed(uri)) open_with_system(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  shell->closing = true;
  if (shell->settings.on_closed) shell->settings.on_closed();
  gtk_main_quit();
}

}  // namespace

bool open_with_system(const std::string& target) {
  if (!open_target_allowed(target)) return false;
  GError* error = nullptr;
  gboolean opened = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

ShellWindow* create_main_window(WindowSettings settings) {
  auto* shell = new ShellWindow();
  shell->settings = std::move(settings);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", shell->settings.webview_data_dir.c_str(), "base-cache-directory",
      shell->settings.webview_cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), answer_scheme_request, shell,
                                         nullptr);
  // CORS-enabled but not secure: the pages' plain-http node addresses are not mixed content.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              std::string(kAssetScheme).c_str());

  shell->content = webkit_user_content_manager_new();
  // The page API and its bridge go to the top frame of our own pages only;
  // the bridge lives in a world of its own, whose message handler no page
  // script (and no framed page) can reach.
  const std::string own_pages = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/*";
  const gchar* allowed[] = {own_pages.c_str(), nullptr};
  const std::string world(kBridgeWorld);
  WebKitUserScript* api = webkit_user_script_new(page_api_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(shell->content, api);
  webkit_user_script_unref(api);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      world.c_str(), allowed, nullptr);
  webkit_user_content_manager_add_script(shell->content, bridge);
  webkit_user_script_unref(bridge);
  if (!shell->settings.test_start_script.empty()) {
    WebKitUserScript* early = webkit_user_script_new(shell->settings.test_start_script.c_str(),
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell->content, early);
    webkit_user_script_unref(early);
  }
  // A user sheet does not turn off the buttons' native look by itself, as the page's own rules would.
  std::string bar_css = std::string(navigation_bar_css()) + "#zanvo-shell-nav button{-webkit-appearance:none;}\n";
  WebKitUserStyleSheet* bar = webkit_user_style_sheet_new(bar_css.c_str(),
                                                          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(shell->content, bar);
  webkit_user_style_sheet_unref(bar);
  g_signal_connect(shell->content, "script-message-with-reply-received::zanvo", G_CALLBACK(on_page_call), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content, "zanvo", world.c_str());
  if (shell->settings.on_test_report) {
    g_signal_connect(shell->content, "script-message-received::zanvo_test", G_CALLBACK(on_test_report), shell);
    webkit_user_content_manager_register_script_message_handler(shell->content, "zanvo_test");
  }

  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             shell->content, nullptr));
  g_object_unref(context);
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell->window), std::string(kProductTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell->window), kWindowWidth, kWindowHeight);
  gtk_window_set_position(GTK_WINDOW(shell->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "destroy", G_CALLBACK(on_destroy), shell);
  return shell;
}

void show_start_page(ShellWindow* shell) {
  std::string start = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + std::string(kStartPage);
  webkit_web_view_load_uri(shell->view, start.c_str());
  gtk_widget_show_all(shell->window);
}

// Only the first request reaches GTK: each one queues a close of its own, and
// the one that runs after the first has destroyed the window uses it freed.
void close_window(ShellWindow* shell) {
  if (shell->closing) return;
  shell->closing = true;
  gtk_window_close(GTK_WINDOW(shell->window));
}

void save_snapshot(ShellWindow* shell, const std::string& path, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool saved = false;
        if (surface) {
          saved = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        if (error) g_error_free(error);
        job->done(saved);
      },
      new Job{path, std::move(done)});
}

}  // namespace zshell::gtk
