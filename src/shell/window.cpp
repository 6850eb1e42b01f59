// The window, its web view, the norvix:// scheme, the navigation policy and
// the event loop. Page calls are in window_calls.cpp.
#include "shell/window.h"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "storage/models_library.h"
#include "shell/app_config.h"
#include "shell/window_core.h"
#include "shell/window_icon.h"

namespace norvix::shell {

namespace {

constexpr std::string_view kLogTarget = "shell::window";

// The job stays owned by the GLib source that carries it, so it is only called here and is freed
// by the destroy callback in on_main_thread.
void run_main_thread_job(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// ---- the norvix:// scheme ----

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The raw core pointer is registered with the web context in build_view, so the core must
  // outlive the view; ~DesktopWindow destroys the window while it still holds core_.
  auto& core = *static_cast<WindowCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse asset;
  // A null URI is treated as an empty string, and a URI outside the application gets a 404 without
  // reaching serve_asset.
  if (!is_local_page(uri ? uri : "")) {
    asset.status = 404;
    asset.mime_type = "text/plain";
    asset.body = "not found";
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path becomes "/", so the asset function receives a non-empty path.
    asset = core.options.serve_asset(path && *path ? path : "/");
  }
  // g_bytes_new copies the body, so the response does not depend on `asset`, which goes away when
  // this function returns although WebKit may read the stream later.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Finishing the request leaves WebKit with its own references; these three calls drop the ones
  // created here. The headers are not released because the response owns them by now.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation: the page stays on the app scheme ----

void open_outside(WindowCore& core, std::string uri) {
  // Posted to the pool because opening a link may block, and this is called from a GTK signal
  // handler. The job owns its copy of the URI and does not touch the core.
  boost::asio::post(core.pool, [uri = std::move(uri)] {
    if (auto opened = platform::open_url(uri); !opened) {
      log::warn(kLogTarget, "link not opened", {{"error", opened.error()}});
    }
  });
}

// Returning TRUE tells WebKit that the decision was made here, so each path that does so must
// first call use or ignore on it. Returning FALSE leaves the decision to WebKit.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: web, mail and telephone links go to the desktop's handler.
    webkit_policy_decision_ignore(decision);
    open_outside(core, uri);
    return TRUE;
  }
  // The same test guards scheme requests and page calls, so a page that may be navigated to is
  // also one that may be served and may call.
  if (is_local_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::warn(kLogTarget, "navigation off the application refused", {{"uri", uri}});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null makes WebKit create no view for a request such as window.open.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Runs on "destroy", whether the user closed the window or ~DesktopWindow destroyed it. The
// pointers are cleared because queued main-thread jobs can still run afterwards and test them for
// null. The loop is null outside run(), so there may be nothing to quit.
void forget_window(GtkWidget*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  core.window = nullptr;
  core.view = nullptr;
  if (core.loop) g_main_loop_quit(core.loop);
}

// GLib dispatches this from the main loop and not inside the raw signal handler, so logging is
// allowed here. The source is kept because run() removes it by id; removing it here as well would
// leave run() with a stale id.
gboolean quit_on_signal(gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  log::info(kLogTarget, "signal received, closing the window");
  if (core.loop) g_main_loop_quit(core.loop);
  return G_SOURCE_CONTINUE;
}

// GDK expects channels from 0 to 1, so 51 becomes 0.2 and 255 becomes 1.0.
GdkRGBA to_rgba(const config::Rgba& c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// Each object is handed to the next one, which keeps its own reference, and the local reference is
// then dropped: the data manager to the context, then the context and content manager to the view.
// In the end the view keeps them all alive.
WebKitWebView* build_view(WindowCore& core) {
  const std::string data_dir = core.options.web_data_dir.string();
  const std::string cache_dir = core.options.web_cache_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(config::kScheme);
  // Must be registered before run() loads the start page, because that page is itself fetched
  // through this scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // As a secure scheme the pages avoid mixed-content treatment, and as a CORS-enabled one the
  // scheme can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Makes postMessage on the "norvix" handler return a promise to the page. The signal detail
  // "::norvix" below must be the same name, or handle_page_call would not be reached.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "norvix", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::norvix", G_CALLBACK(handle_page_call), &core);

  // The context and content manager can be given only at construction, hence g_object_new with
  // both properties.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  const GdkRGBA background = to_rgba(config::kMainWindow.background);
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &core);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), &core);
  return view;
}

}  // namespace

// Queues the function even when called on the main thread, so it does not run inside the caller.
// The heap copy passes to GLib, whose destroy callback deletes it after the single run or if the
// source is dropped first. Default priority puts jobs level with ordinary events, where idle
// priority could hold them back behind a busy loop.
void on_main_thread(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_main_thread_job(data);
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void set_window_background(WindowCore& core, const GdkRGBA& color) {
  if (!core.window) return;
  gchar* rgba = gdk_rgba_to_string(&color);
  const std::string css = std::string("window { background-color: ") + rgba + "; }";
  g_free(rgba);
  // Loading replaces the provider's previous rule, so repeated changes do not pile up. Opaque red,
  // for example, yields "window { background-color: rgb(255,0,0); }".
  gtk_css_provider_load_from_data(core.window_css, css.c_str(), -1, nullptr);
}

bool DesktopWindow::init_toolkit() { return gtk_init_check(nullptr, nullptr) != FALSE; }

DesktopWindow::DesktopWindow(WindowOptions options) : core_(std::make_shared<WindowCore>(std::move(options))) {
  WindowCore& core = *core_;
  // Lets functions that receive only a WindowCore reference pass on a lifetime-checked handle, as
  // run_call does for channels.
  core.self = core_;
  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(core.window);
  gtk_window_set_title(window, std::string(config::kMainWindow.title).c_str());
  gtk_window_set_default_size(window, config::kMainWindow.width, config::kMainWindow.height);
  GdkGeometry hints{};
  hints.min_width = config::kMainWindow.min_width;
  hints.min_height = config::kMainWindow.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The pixels are static: the pixbuf borrows them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                             kWindowIconSide, kWindowIconSide * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  // Provider and window must both exist before set_window_background, which loads into the first
  // and returns early without the second.
  core.window_css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(core.window), GTK_STYLE_PROVIDER(core.window_css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_window_background(core, to_rgba(config::kMainWindow.background));

  core.view = build_view(core);
  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
  g_signal_connect(core.window, "destroy", G_CALLBACK(forget_window), &core);
}

DesktopWindow::~DesktopWindow() {
  WindowCore& core = *core_;
  // Jobs still running may answer: their answers are queued for the main
  // thread and delivered (or dropped) below, never left behind.
  core.sync_lane.join();
  core.pool.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Still set when run() ended through a signal or was not called. Destroying it runs
  // forget_window, and the second loop then handles whatever the destruction queued.
  if (core.window) gtk_widget_destroy(core.window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_clear_object(&core.window_css);
}

commands::AppHandle DesktopWindow::app_handle() const {
  // The handle holds the core weakly, so a copy kept by a command cannot prolong the window's
  // life; a late event is dropped.
  std::weak_ptr<WindowCore> weak = core_;
  commands::AppHandle app;
  app.emit = [weak](std::string_view event, const nlohmann::ordered_json& payload) {
    // Name and payload are copied because the caller's string view and reference may be gone when
    // the job runs.
    on_main_thread([weak, name = std::string(event), payload] {
      if (auto core = weak.lock()) send_event(*core, name, payload);
    });
  };
  app.pick_folder = [weak](std::string title, std::function<void(std::optional<std::string>)> done) {
    on_main_thread([weak, title = std::move(title), done = std::move(done)]() mutable {
      auto core = weak.lock();
      if (!core || !core->window) {
        // A closed window counts as a cancelled choice, so the caller still gets its callback.
        done(std::nullopt);
        return;
      }
      const auto start = platform::chooser_start_folder(models_library_root());
      show_folder_chooser(*core, title, start ? std::optional<std::string>(start->string()) : std::nullopt,
                          std::move(done));
    });
  };
  return app;
}

commands::Post DesktopWindow::sync_lane() const {
  std::weak_ptr<WindowCore> weak = core_;
  // A job posted after the core is gone is dropped without running, so its callbacks are not
  // called.
  return [weak](std::function<void()> job) {
    if (auto core = weak.lock()) boost::asio::post(core->sync_lane, std::move(job));
  };
}

commands::Post DesktopWindow::pool() const {
  std::weak_ptr<WindowCore> weak = core_;
  return [weak](std::function<void()> job) {
    if (auto core = weak.lock()) boost::asio::post(core->pool, std::move(job));
  };
}

void DesktopWindow::set_dispatch(DispatchFunction dispatch) { core_->dispatch = std::move(dispatch); }

void DesktopWindow::run() {
  WindowCore& core = *core_;
  if (!core.window) return;
  // Set before the signal sources and the window are active, since their handlers quit the loop
  // through this field.
  core.loop = g_main_loop_new(nullptr, FALSE);
  const guint term = g_unix_signal_add(SIGTERM, quit_on_signal, &core);
  const guint interrupt = g_unix_signal_add(SIGINT, quit_on_signal, &core);
  gtk_widget_show_all(core.window);
  webkit_web_view_load_uri(core.view, std::string(config::kStartUrl).c_str());
  g_main_loop_run(core.loop);
  g_source_remove(term);
  g_source_remove(interrupt);
  g_main_loop_unref(core.loop);
  // Cleared because ~DesktopWindow destroys the window later, and forget_window would otherwise
  // quit a loop already released.
  core.loop = nullptr;
}

}  // namespace norvix::shell
