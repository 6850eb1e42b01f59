// Page calls: the script message handler, answers, channels, events, the
// shell's own operations and the folder chooser.
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "platform/open_url.h"
#include "shell/app_config.h"
#include "shell/window_core.h"

namespace norvix::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// Answers, channel messages and events keep their members' order on the way
// to the page; only the page's calls are read as plain (sorted) objects.
using Answer = std::function<void(bool ok, ordered_json value)>;

constexpr std::string_view kLogTarget = "shell::window";
// The page's own functions; the data travel only as arguments.
constexpr const char* kChannelFunction = "window.__NORVIX__.channel(id, index, JSON.parse(message))";
// `name` and `payload` are bound from the dictionary keys that send_event fills in, so both places
// must change together. The same holds for id, index and message in the channel function.
constexpr const char* kEventFunction = "window.__NORVIX__.event(name, JSON.parse(payload))";
// A call larger than this (attachments included) is refused before parsing.
constexpr std::size_t kMaxCallBytes = 256u * 1024u * 1024u;

// Compact output. Invalid UTF-8 is replaced by U+FFFD where the default handler would throw, so a
// stray byte in a path or message cannot lose an answer, and the text is valid for the GLib
// strings built from it.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The page's pending promise. Answered once, on the main thread.
struct PendingReply {
  // Non-null means the page's promise is still open. deliver() clears it, and the destructor then
  // has nothing to do.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Atomic because an answer may come from the sync lane, the pool or the main thread.
  std::atomic<bool> answered{false};
  // Gives each channel message its index and the answer its total; after three messages the
  // indices are 0, 1 and 2 and the count is 3.
  std::atomic<std::uint64_t> channel_count{0};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last reference may be dropped on any thread, so the pointers are copied into the job,
  // which outlives this object.
  ~PendingReply() {
    if (!reply) return;
    // Never answered (the process is closing): release on the main thread.
    on_main_thread([reply = reply, context = context] {
      webkit_script_message_reply_return_error_message(reply, "the window is closing");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // The envelope goes as JSON text, which the page parses: a value handed
  // over as an object would lose the order of its members on the way.
  void deliver(const std::string& envelope) {
    // Consumes both references taken in the constructor, so it may run only once; the `answered`
    // flag in make_answer ensures that.
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

Answer make_answer(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](bool ok, ordered_json value) {
    // The flag lives in the shared PendingReply and not in the closure, so several Answers made
    // for one call still give one reply. The first exchange returns false and goes on; later ones
    // return here.
    if (pending->answered.exchange(true)) return;
    // The count is read when the answer is given, so it covers the messages sent up to then. It
    // matters because messages and answer reach the page by different routes, and the page cannot
    // tell from the answer's arrival alone whether messages are still due.
    const ordered_json envelope = {
        {"ok", ok}, {"value", std::move(value)}, {"channelCount", pending->channel_count.load()}};
    on_main_thread([pending, text = dump(envelope)] { pending->deliver(text); });
  };
}

void page_function_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // The finish call must be made to collect the outcome. The page function's return value is
  // unused, and a failure is only logged because no caller is waiting for it.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error) {
    log::debug(kLogTarget, "page function failed", {{"error", error->message}});
    g_error_free(error);
  }
}

// Reads the URI at the time of the call, since the view may have been closed or may have moved on
// since the message was queued. A view with no URI yet counts as not local.
bool page_is_local(const WindowCore& core) {
  const char* uri = core.view ? webkit_web_view_get_uri(core.view) : nullptr;
  return uri && is_local_page(uri);
}

// Calls one of the page's functions with named arguments (a{sv}).
void call_page(WindowCore& core, const char* body, GVariant* arguments) {
  if (!page_is_local(core)) {
    // The dictionary arrives as a floating reference that the WebKit call would consume. Without
    // that call it has to be sunk and released here, or it would leak.
    g_variant_unref(g_variant_ref_sink(arguments));
    return;
  }
  webkit_web_view_call_async_javascript_function(core.view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                 page_function_done, nullptr);
}

std::function<std::optional<commands::ChannelSender>(const json&)> make_channel_opener(
    std::weak_ptr<WindowCore> weak, std::shared_ptr<PendingReply> pending) {
  // Accepts a reference such as {"__channel": 7} and returns a sender for channel 7; other shapes,
  // including a non-integer id, give nullopt. The sender holds `pending` to share its counter,
  // which also keeps the page's reply alive as long as the sender exists.
  return [weak, pending](const json& reference) -> std::optional<commands::ChannelSender> {
    const auto id = reference.is_object() ? reference.find("__channel") : reference.end();
    if (!reference.is_object() || id == reference.end() || !id->is_number_integer()) return std::nullopt;
    const std::int64_t channel = id->get<std::int64_t>();
    return [weak, pending, channel](ordered_json message) {
      // The index is taken in the sending thread, before queueing, so it records the order of the
      // sends. The counter belongs to the call, so two channels opened by one call share a single
      // sequence.
      const std::uint64_t index = pending->channel_count.fetch_add(1);
      // The message is serialised before queueing, so the main thread only passes text on. If the
      // core is gone by then, the message is dropped although it was counted.
      on_main_thread([weak, channel, index, text = dump(message)] {
        auto core = weak.lock();
        if (!core) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(channel));
        g_variant_builder_add(&args, "{sv}", "index", g_variant_new_uint64(index));
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
        call_page(*core, kChannelFunction, g_variant_builder_end(&args));
      });
    };
  };
}

// ---- the shell's own operations ----

struct ShellContext {
  // The core and args references are valid only while the operation runs. One that finishes later
  // must take what it needs with it, as shell_open does with the URL and the answer.
  WindowCore& core;
  const json& args;
  Answer answer;
};

// Takes three or four numbers from 0 to 255 and scales them to 0 to 1: [51, 102, 255] gives 0.2,
// 0.4, 1.0 with alpha 1. A wrong length, a non-number or a value such as 256 gives nullopt.
std::optional<GdkRGBA> color_argument(const json& args) {
  const auto color = args.find("color");
  if (color == args.end() || !color->is_array() || color->size() < 3 || color->size() > 4) return std::nullopt;
  // Alpha starts at 255, so a three-part colour comes out opaque.
  std::array<double, 4> rgba = {0, 0, 0, 255};
  for (std::size_t i = 0; i < color->size(); ++i) {
    const json& part = (*color)[i];
    if (!part.is_number() || part.get<double>() < 0 || part.get<double>() > 255) return std::nullopt;
    rgba[i] = part.get<double>();
  }
  return GdkRGBA{rgba[0] / 255, rgba[1] / 255, rgba[2] / 255, rgba[3] / 255};
}

void app_version(ShellContext& c) { c.answer(true, config::kVersion); }

void set_app_theme(ShellContext& c) {
  const auto theme = c.args.find("theme");
  if (theme != c.args.end() && !theme->is_null() && !theme->is_string()) {
    c.answer(false, "invalid theme: expected \"light\", \"dark\" or null");
    return;
  }
  // Only "dark" switches the preference on; null, a missing theme or another string switches it
  // off.
  const bool dark = theme != c.args.end() && theme->is_string() && theme->get<std::string>() == "dark";
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  c.answer(true, nullptr);
}

// Both background colours (the window's own, the web view's) take {color: [r, g, b(, a)]}.
void set_background_color(ShellContext& c, void (*apply)(WindowCore&, const GdkRGBA&)) {
  const auto color = color_argument(c.args);
  if (!color) {
    c.answer(false, "invalid color: expected [r, g, b] or [r, g, b, a] from 0 to 255");
    return;
  }
  apply(c.core, *color);
  c.answer(true, nullptr);
}

void set_window_background_color(ShellContext& c) { set_background_color(c, set_window_background); }

void set_webview_background_color(ShellContext& c) {
  set_background_color(c, [](WindowCore& core, const GdkRGBA& color) {
    // The view is null once the window has closed; the colour is then ignored and the call still
    // succeeds.
    if (core.view) webkit_web_view_set_background_color(core.view, &color);
  });
}

// The desktop keeps its title bar; the page's drag regions still move the
// window, from where the pointer is now.
void start_dragging(ShellContext& c) {
  if (!c.core.window) {
    c.answer(false, "the window is closed");
    return;
  }
  // The press happened in the page and reaches this code as a message, without a GDK event to
  // read. The position is therefore asked from the seat's pointer, in the root coordinates that
  // the move drag expects.
  GdkDisplay* display = gtk_widget_get_display(c.core.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(c.core.window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
  c.answer(true, nullptr);
}

void listen(ShellContext& c) {
  const auto event = c.args.find("event");
  if (event == c.args.end() || !event->is_string()) {
    c.answer(false, "invalid args: missing event name");
    return;
  }
  // Ids come from one counter for all events, so no two listeners share one. The listener table is
  // used without a lock because page calls and send_event both run on the main thread.
  const std::int64_t id = c.core.next_listen_id++;
  c.core.listeners[event->get<std::string>()].insert(id);
  c.answer(true, id);
}

void unlisten(ShellContext& c) {
  const auto event = c.args.find("event");
  const auto id = c.args.find("eventId");
  if (event == c.args.end() || !event->is_string() || id == c.args.end() || !id->is_number_integer()) {
    c.answer(false, "invalid args: expected event and eventId");
    return;
  }
  // An unknown event or id is not an error, so a repeated unlisten also succeeds. An emptied entry
  // is removed, which keeps the table to events that still have listeners.
  if (auto listening = c.core.listeners.find(event->get<std::string>()); listening != c.core.listeners.end()) {
    listening->second.erase(id->get<std::int64_t>());
    if (listening->second.empty()) c.core.listeners.erase(listening);
  }
  c.answer(true, nullptr);
}

void shell_open(ShellContext& c) {
  const auto path = c.args.find("path");
  if (path == c.args.end() || !path->is_string()) {
    c.answer(false, "invalid args: missing path");
    return;
  }
  std::string url = path->get<std::string>();
  // Checked before anything is posted, so a refused link never reaches the pool and the page
  // learns the reason at once.
  if (!platform::is_openable_url(url)) {
    log::warn(kLogTarget, "shell open refused", {{"scheme_allowed", false}});
    c.answer(false, "refused to open \"" + url + "\": only http, https, mailto and tel links are opened / 只能打开 http、https、mailto 或 tel 链接");
    return;
  }
  // xdg-open may take a while; the GTK thread keeps answering meanwhile.
  boost::asio::post(c.core.pool, [url = std::move(url), answer = std::move(c.answer)] {
    // Runs on a pool thread; calling the answer from here is fine because make_answer queues the
    // delivery for the main thread.
    auto opened = platform::open_url(url);
    if (opened) {
      answer(true, nullptr);
    } else {
      answer(false, opened.error());
    }
  });
}

struct ShellOperation {
  std::string_view key;
  void (*run)(ShellContext&);
};

// The shell operations the front end uses; the others the permission table
// allows answer not-available.
constexpr std::array<ShellOperation, 8> kShellOperations = {{
    {"plugin:app|version", app_version},
    {"plugin:app|set_app_theme", set_app_theme},
    {"plugin:window|set_background_color", set_window_background_color},
    {"plugin:webview|set_webview_background_color", set_webview_background_color},
    {"plugin:window|start_dragging", start_dragging},
    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
    {"plugin:shell|open", shell_open},
}};

void run_shell_operation(ShellContext& c, std::string_view key) {
  // Keys are matched whole, "plugin:" prefix included. A new operation needs an entry here and
  // also a key that check_permission accepts, because run_call asks that first.
  for (const ShellOperation& operation : kShellOperations) {
    if (operation.key == key) {
      operation.run(c);
      return;
    }
  }
  const std::string name(key);
  c.answer(false, name + " is not available in this build (needs a native window feature this desktop shell does not "
                         "provide) / 此版本尚不支持 " + name + "（需要桌面窗口尚未提供的功能）");
}

void run_call(WindowCore& core, std::shared_ptr<PendingReply> pending, const json& call) {
  // Copies of this Answer go to the shell operation or the command, while this one stays usable
  // for refusals; whichever answers first wins.
  const Answer answer = make_answer(pending);
  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    answer(false, "invalid call: missing cmd");
    return;
  }
  const std::string name = cmd->get<std::string>();
  // The page's address is taken from the view and not from the message, so the page cannot state
  // its own origin.
  const char* uri = core.view ? webkit_web_view_get_uri(core.view) : nullptr;
  const std::string page = uri ? uri : "";
  // Only the application's own page may call, whatever the table says.
  if (!is_local_page(page)) {
    log::warn(kLogTarget, "call from a page off the application refused", {{"command", name}});
    answer(false, "command " + name + " refused: the calling page is not the application's page");
    return;
  }
  // The whole name is the permission key, for commands and "plugin:" operations alike. The check
  // comes before the arguments are copied and before anything is dispatched.
  if (auto refused = core.options.check_permission(name, CallOrigin{std::string(config::kMainWindow.label), page})) {
    answer(false, *refused);
    return;
  }
  json args = json::object();
  // Missing or null args become an empty object. Other values pass unchanged; for an array, find()
  // in the shell operations returns end(), so it reads as missing arguments.
  if (const auto given = call.find("args"); given != call.end() && !given->is_null()) args = *given;
  if (name.starts_with("plugin:")) {
    ShellContext context{core, args, answer};
    run_shell_operation(context, name);
    return;
  }
  commands::CommandCall command;
  command.name = name;
  command.body = std::move(args);
  command.answer = answer;
  // The opener shares this call's PendingReply, so channel messages are counted into the same
  // answer.
  command.open_channel = make_channel_opener(core.self, pending);
  // command.answer is a copy, so the local answer still works after the move. A missing dispatch
  // function and an unknown name are reported alike.
  if (!core.dispatch || !core.dispatch(std::move(command))) answer(false, "Command " + name + " not found");
}

void folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  // `done` belongs to the signal connection made in show_folder_chooser and is freed with it, so
  // it must be called before the chooser is released below.
  auto& done = *static_cast<std::function<void(std::optional<std::string>)>*>(data);
  std::optional<std::string> folder;
  // Cancelling or closing the chooser leaves `folder` empty, and the caller receives nullopt.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = chosen;
      g_free(chosen);
    }
  }
  done(std::move(folder));
  // Drops the reference from gtk_file_chooser_native_new. A native chooser is not a widget, so no
  // parent window owns it and it would otherwise leak.
  g_object_unref(dialog);
}

}  // namespace

gboolean handle_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  // Takes its own references to the reply and its context, so the answer can come long after this
  // handler returns. It is made before parsing so that a malformed call can be answered too.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // The result can be null, for instance for undefined; `call` then stays empty and the page gets
  // the "invalid call" answer.
  gchar* text = jsc_value_to_json(message, 0);
  std::optional<json> call;
  if (text && std::strlen(text) <= kMaxCallBytes) call = try_parse_json_bounded(text);
  g_free(text);
  // An exception must not pass through the C frames of GLib and WebKit that called this handler,
  // so it is turned into an answer here.
  try {
    if (call && call->is_object()) {
      run_call(core, pending, *call);
    } else {
      make_answer(pending)(false, "invalid call: expected {cmd, args}");
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "page call failed", {{"error", e.what()}});
    // Has no effect if the call was answered before the exception, since both Answers share the
    // flag in `pending`.
    make_answer(pending)(false, std::string("internal error: ") + e.what());
  }
  // TRUE tells WebKit that the reply is taken care of, now or later.
  return TRUE;
}

void send_event(WindowCore& core, const std::string& name, const ordered_json& payload) {
  // Without a listener the event is dropped before the payload is serialised. With several, the
  // page function is still called once per event and not once per listener id.
  const auto listening = core.listeners.find(name);
  if (listening == core.listeners.end() || listening->second.empty()) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(dump(payload).c_str()));
  call_page(core, kEventFunction, g_variant_builder_end(&args));
}

void show_folder_chooser(WindowCore& core, const std::string& title, const std::optional<std::string>& start,
                         std::function<void(std::optional<std::string>)> done) {
  // Main thread only, with the window still open; the pick_folder job in app_handle checks that
  // first. The chooser lives until folder_chosen releases it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(core.window),
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Without a folder GTK opens on "Recent", an empty list with 选择 disabled.
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
  g_signal_connect_data(chooser, "response", G_CALLBACK(folder_chosen),
                        new std::function<void(std::optional<std::string>)>(std::move(done)),
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
                        GConnectFlags(0));
  // Returns at once. The choice arrives later through "response", so the event loop keeps serving
  // the page while the chooser is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace norvix::shell
