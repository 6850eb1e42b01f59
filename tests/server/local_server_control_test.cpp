// Local server control: listen settings, status, and the start/stop life
// cycle with a test server that binds a real loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <regex>

#include "server/local_server_control.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using namespace std::chrono_literals;

// A listening socket on the loopback address; port 0 picks a free one.
struct Listener {
  // Stays -1 when no socket was opened, which the destructor takes as nothing to close.
  int fd = -1;
  std::uint16_t port = 0;
  std::string error;
  // Binds and listens at once. On failure the system's text goes into error and port stays 0, so
  // callers test error rather than catch an exception; the descriptor is still closed by the
  // destructor.
  Listener(const std::string& host, std::uint16_t want) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      error = std::strerror(errno);
      return;
    }
    // Reads the bound address back, because with want == 0 the kernel picks the port and
    // a.sin_port still holds 0 until this call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // The listener closes on return, after its port has been copied out, so the caller can bind that
  // number itself.
  Listener l("127.0.0.1", 0);
  return l.port;
}

// Holds its socket until stopped; `hang` ignores the stop request.
struct FakeServer : RunningServer {
  std::unique_ptr<Listener> listener;
  // hang and crash are shared with the Harness, so a test can change the behaviour of a server it
  // has already handed over to the state.
  std::shared_ptr<std::atomic<bool>> hang;
  std::shared_ptr<std::optional<std::string>> crash;
  bool stopped = false;
  void request_stop() override { stopped = !*hang; }
  // Answers at once instead of sleeping: true after an obeyed stop request, false while hang made
  // request_stop leave stopped unset.
  bool wait_for(std::chrono::milliseconds) override { return stopped; }
  std::optional<std::string> ended() const override { return *crash; }
};

struct Harness {
  // Declared first and so destroyed last: the directory outlives the harness's own handle on the
  // store inside it.
  test::TempDir dir;
  std::shared_ptr<AppStore> store;
  std::shared_ptr<std::atomic<bool>> hang = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<std::string>> crash = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<LocalServerState> state;
  int starts = 0;

  Harness() {
    store = *open_app_store(dir.path());
    // The start callback captures this and hands each new server the same hang and crash flags, so
    // the harness must stay where it was built while the state can still call it.
    state = std::make_shared<LocalServerState>(
        nullptr, store,
        [this](const std::string& host, std::uint16_t port)
            -> Result<std::unique_ptr<RunningServer>, std::string> {
          // Counted before the bind, so a refused attempt raises starts as well.
          ++starts;
          auto l = std::make_unique<Listener>(host, port);
          if (!l->error.empty()) return Err{l->error};
          auto s = std::make_unique<FakeServer>();
          s->listener = std::move(l);
          s->hang = hang;
          s->crash = crash;
          return std::unique_ptr<RunningServer>(std::move(s));
        },
        50ms);
  }
};

TEST(LocalServerControl, NormalizeBindHost) {
  struct Case {
    const char* in;
    const char* out;  // null: rejected
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {" 0.0.0.0 ", "0.0.0.0"}, {" localhost", "127.0.0.1"},
                        {"LOCALHOST", nullptr},     {"::1", nullptr},         {"192.168.1.2", nullptr}};
  for (const Case& c : cases) {
    auto r = normalize_bind_host(c.in);
    if (c.out) {
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), AppError::invalid_argument(std::string("bind_host 仅支持 127.0.0.1 或 0.0.0.0，收到: ") + c.in));
    }
  }
}

TEST(LocalServerControl, StatusUsesLoopbackUrls) {
  OpenAiLocalServerStatus s{true, "0.0.0.0", 8080, {"192.168.1.10", "192.168.1.2"}, std::nullopt};
  EXPECT_EQ(local_server_status_json(s).dump(),
            R"({"running":true,"bindHost":"0.0.0.0","port":8080,"baseUrl":"http://127.0.0.1:8080/v1",)"
            R"("serverUrl":"http://127.0.0.1:8080","loopbackBaseUrl":"http://127.0.0.1:8080/v1",)"
            R"("lanIpv4":["192.168.1.10","192.168.1.2"],"authRequired":true})");
  Harness h;
  // These are the addresses of the machine running the test, so only their form is checked; an
  // empty list passes too.
  const auto lan = h.state->status().lan_ipv4;
  EXPECT_TRUE(std::is_sorted(lan.begin(), lan.end()));
  // In a sorted list duplicates stand side by side, so finding no equal neighbours proves the
  // addresses unique.
  EXPECT_EQ(std::adjacent_find(lan.begin(), lan.end()), lan.end());
  for (const auto& ip : lan) {
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
  }
}

TEST(LocalServerControl, SetConfigValidatesEverythingBeforeApplying) {
  Harness h;
  auto rejected = h.state->set_config({"::1", 4321});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(h.state->status().port, 1234);  // the valid port was not taken either
  EXPECT_EQ(h.state->set_config({std::nullopt, 0}).error(), AppError::invalid_argument("端口不能为 0"));

  auto ok = h.state->set_config({" localhost ", 4321});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bind_host, "127.0.0.1");
  EXPECT_EQ(ok->port, 4321);
  EXPECT_EQ(query_text(*h.store, "SELECT bind_host || ':' || port FROM openai_local_server"), "127.0.0.1:4321");
  ASSERT_TRUE(h.state->set_config({}).ok());  // saves the current values again

  // Moves off the fixed 4321 to a port that was just free, since the start below binds a real
  // socket.
  ASSERT_TRUE(h.state->set_config({std::nullopt, free_port()}).ok());
  ASSERT_TRUE(h.state->start().ok());
  // While the server runs, even a change of host alone is refused; the port is left out here.
  EXPECT_EQ(h.state->set_config({"0.0.0.0", std::nullopt}).error(),
            AppError::invalid_argument("请先停止本地 API 服务后再修改端口或监听地址"));
  h.state->stop();
}

TEST(LocalServerControl, StartStopRestartAndBusyPort) {
  Harness h;
  // Keeps its port taken for the whole test, so the first start below must fail in bind.
  Listener busy("127.0.0.1", 0);
  ASSERT_TRUE(busy.error.empty());
  h.state->restore_listen("127.0.0.1", busy.port);
  auto refused = h.state->start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(refused.error().message().starts_with("无法绑定 127.0.0.1:" + std::to_string(busy.port) +
                                                    "（端口可能被占用或未授权）: "))
      << refused.error().message();
  EXPECT_FALSE(h.state->status().running);

  const std::uint16_t port = free_port();
  h.state->restore_listen("127.0.0.1", port);
  ASSERT_TRUE(h.state->start().ok());
  ASSERT_TRUE(h.state->start().ok());  // already running: nothing new is bound
  // The refused start counts one and the first successful start another; the repeated start adds
  // none.
  EXPECT_EQ(h.starts, 2);
  EXPECT_TRUE(h.state->status().running);
  ASSERT_TRUE(h.state->restart().ok());
  // restart replaces the server through the same callback, and binding the same port again works
  // only because the old listener was closed first.
  EXPECT_EQ(h.starts, 3);
  h.state->stop();
  // A second stop with nothing running must be harmless.
  h.state->stop();
  EXPECT_FALSE(h.state->status().running);

  // The bad address comes to light only at start, whose error quotes host and port together.
  h.state->restore_listen("not-an-ip", port);
  EXPECT_EQ(h.state->start().error(), AppError::invalid_argument("无效监听地址: not-an-ip:" + std::to_string(port)));
}

TEST(LocalServerControl, EndedTaskIsReportedAndStopIsBounded) {
  Harness h;
  const std::uint16_t port = free_port();
  h.state->restore_listen("127.0.0.1", port);
  ASSERT_TRUE(h.state->start().ok());
  *h.crash = "accept failed: too many open files";
  // The server ended without a stop call; status learns this from ended(), which reads the shared
  // crash text.
  auto s = h.state->status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.last_error, "accept failed: too many open files");
  EXPECT_EQ(local_server_status_json(s)["lastError"], "accept failed: too many open files");

  *h.crash = std::nullopt;
  // The crash text had to be cleared first, since the new server reads the same shared value and
  // would count as ended too. A successful start also drops the old last error.
  ASSERT_TRUE(h.state->start().ok());
  EXPECT_FALSE(h.state->status().last_error);
  *h.hang = true;
  h.state->stop();  // returns after its limit although the task ignores the request
  EXPECT_FALSE(h.state->status().running);
}

}  // namespace
}  // namespace norvix

namespace norvix {
namespace {

TEST(LocalServerCommands, ConfigPayloadReading) {
  Harness h;
  // The unknown key x is ignored rather than rejected.
  auto answer = set_openai_local_server_config(*h.state, nlohmann::json::parse(R"({"bindHost": "0.0.0.0", "port": 8080, "x": 1})"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["bindHost"], "0.0.0.0");
  EXPECT_EQ((*answer)["baseUrl"], "http://127.0.0.1:8080/v1");
  // A null bindHost counts as left out, and the missing port keeps the 8080 set by the call
  // before.
  auto kept = set_openai_local_server_config(*h.state, nlohmann::json::parse(R"({"bindHost": null})"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)["port"], 8080);
  // 65536 is one past the largest 16-bit port, so it must be refused rather than wrapped to 0; a
  // number as bindHost fails on its type.
  for (const char* bad : {R"({"port": 65536})", R"({"port": -1})", R"({"bindHost": 1})"}) {
    auto r = set_openai_local_server_config(*h.state, nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
  }
  // Saving settings does not start the server.
  EXPECT_EQ(get_openai_local_server_status(*h.state)["running"], false);
}

}  // namespace
}  // namespace norvix
