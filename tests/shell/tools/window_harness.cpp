// The real desktop window on a test page, with a test dispatch function.
//
//   window_harness --page <html file> --web-data <dir> --web-cache <dir>
//
// norvix://app/ serves the page. Every application command the window hands
// over is written to standard output as {"call": name, "args": {...}} before
// it runs. Test commands: echo (answers its arguments, on the sync lane),
// fail_app / fail_text (reject with an AppError object / a text), stream
// (sends `count` channel messages from the pool, then answers), record (one
// channel message and an answer whose members are not in sorted order), pick
// (the folder chooser), report (writes {"report": args}). Standard input takes
// lines {"emit": name, "payload": value}, sent as application events with the
// payload's members in the order written.
// Exits 0 when the window closes or on SIGTERM.
#include <unistd.h>

#include <glib-unix.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log_setup.h"
#include "shell/window.h"

namespace {

using nlohmann::json;

// declined_command is allowed but not handled: the window answers "not found".
constexpr std::string_view kTestCommands[] = {"echo", "fail_app", "fail_text",       "stream", "record",
                                              "pick", "report",   "declined_command"};
using norvix::commands::CommandCall;

// Log lines share standard output (see main), so each of ours is one write.
void write_line(const json& line) {
  const std::string text = line.dump() + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The call's channel; nullopt after answering that it has none.
std::optional<norvix::commands::ChannelSender> channel_or_refuse(const CommandCall& call, const json& args) {
  auto channel = call.open_channel(args.value("channel", json()));
  if (!channel) call.answer(false, "no channel");
  return channel;
}

struct Harness {
  norvix::commands::AppHandle app;
  norvix::commands::Post sync_lane;
  norvix::commands::Post pool;

  bool dispatch(CommandCall call) {
    const json args = std::get<json>(call.body);
    write_line({{"call", call.name}, {"args", args}});
    if (call.name == "echo") {
      sync_lane([call = std::move(call), args] { call.answer(true, args); });
    } else if (call.name == "fail_app") {
      call.answer(false, norvix::AppError::internal(args.value("message", "")).to_json());
    } else if (call.name == "fail_text") {
      call.answer(false, args.value("message", ""));
    } else if (call.name == "stream") {
      pool([call = std::move(call), args] {
        const auto channel = channel_or_refuse(call, args);
        if (!channel) return;
        const int count = args.value("count", 0);
        for (int i = 0; i < count; ++i) (*channel)(json{{"i", i}, {"text", "第" + std::to_string(i) + "段"}});
        call.answer(true, "streamed");
      });
    } else if (call.name == "record") {
      pool([call = std::move(call), args] {
        const auto channel = channel_or_refuse(call, args);
        if (!channel) return;
        (*channel)(nlohmann::ordered_json{{"zulu", "z"}, {"alpha", "a"}});
        call.answer(true, nlohmann::ordered_json{{"zulu", 1}, {"alpha", {{"mike", true}, {"bravo", nullptr}}}});
      });
    } else if (call.name == "pick") {
      app.pick_folder(args.value("title", "pick"), [answer = call.answer](std::optional<std::string> folder) {
        answer(true, folder ? json(*folder) : json(nullptr));
      });
    } else if (call.name == "report") {
      write_line({{"report", args}});
      call.answer(true, nullptr);
    } else {
      return false;
    }
    return true;
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

guint input_source = 0;

// Standard input, read on the main loop: one event per line.
gboolean read_stdin(gint fd, GIOCondition, gpointer data) {
  static std::string buffer;
  auto& app = *static_cast<norvix::commands::AppHandle*>(data);
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    input_source = 0;
    return G_SOURCE_REMOVE;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
    const auto line = nlohmann::ordered_json::parse(buffer.substr(0, end));
    buffer.erase(0, end + 1);
    app.emit(line.at("emit").get<std::string>(), line.at("payload"));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page_file, data_dir, cache_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--page") page_file = argv[i + 1];
    if (flag == "--web-data") data_dir = argv[i + 1];
    if (flag == "--web-cache") cache_dir = argv[i + 1];
  }
  // The window's log lines (refused navigations) go where the test reads.
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  auto log_guard = norvix::log::init_console_logging();
  if (!norvix::shell::DesktopWindow::init_toolkit()) {
    std::cerr << "no display\n";
    return 2;
  }
  const std::string page = read_file(page_file);
  norvix::shell::WindowOptions options;
  options.web_data_dir = data_dir;
  options.web_cache_dir = cache_dir;
  options.serve_asset = [page](std::string_view path) {
    norvix::shell::AssetResponse response;
    if (path == "/") {
      response.mime_type = "text/html";
      response.body = page;
    } else {
      response.status = 404;
      response.mime_type = "text/plain";
    }
    return response;
  };
  // The test commands are allowed to the application's page; every other key
  // goes through the real permission table.
  options.check_permission = [](std::string_view key,
                                const norvix::shell::CallOrigin& origin) -> std::optional<std::string> {
    for (std::string_view test_command : kTestCommands) {
      if (key == test_command) {
        if (norvix::shell::is_local_page(origin.page_url)) return std::nullopt;
        return "Command " + std::string(key) + " not allowed";
      }
    }
    return norvix::shell::check_permission(key, origin);
  };
  {
    norvix::shell::DesktopWindow window(std::move(options));
    Harness harness{window.app_handle(), window.sync_lane(), window.pool()};
    window.set_dispatch([&harness](CommandCall call) { return harness.dispatch(std::move(call)); });
    input_source = g_unix_fd_add(STDIN_FILENO, G_IO_IN, read_stdin, &harness.app);
    window.run();
    if (input_source) g_source_remove(input_source);
  }
  write_line({{"exited", true}});
  return 0;
}
