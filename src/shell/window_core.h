// What the window's parts share: the GTK objects, the event listeners and the
// worker threads. Private to src/shell/window*.cpp (includes GTK and WebKit).
//
// Every member except the thread pools is touched on the main thread only.
// Other threads reach the core through on_main_thread() with a weak pointer,
// so a closure that runs after the window is gone does nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "shell/window.h"

namespace norvix::shell {

struct WindowCore {
  WindowOptions options;
  DispatchFunction dispatch;
  std::weak_ptr<WindowCore> self;

  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GtkCssProvider* window_css = nullptr;
  GMainLoop* loop = nullptr;

  // Event name -> the page's listen ids.
  std::map<std::string, std::set<std::int64_t>> listeners;
  std::int64_t next_listen_id = 1;

  boost::asio::thread_pool sync_lane{1};
  boost::asio::thread_pool pool;

  explicit WindowCore(WindowOptions opts) : options(std::move(opts)), pool(options.pool_threads) {}
};

// Runs `fn` on the main thread's loop, after what was queued before it (also
// when called on the main thread).
void on_main_thread(std::function<void()> fn);

// The script message handler: one page call (main thread).
gboolean handle_page_call(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer core);

// Sends an application event to the page when it listens to it (main thread).
void send_event(WindowCore& core, const std::string& name, const nlohmann::ordered_json& payload);

// Shows the folder chooser (main thread), opened on `start` when given;
// `done` gets the folder or nullopt.
void show_folder_chooser(WindowCore& core, const std::string& title, const std::optional<std::string>& start,
                         std::function<void(std::optional<std::string>)> done);

// Sets the window's own background (before and around the page).
void set_window_background(WindowCore& core, const GdkRGBA& color);

}  // namespace norvix::shell
