// The per-token path, with the server in this process on 127.0.0.1 and a
// generated model that never ends by itself (nothing else is contacted): a
// streamed chat of 256 tokens through POST /v1/chat/completions against
// mlx_lm.stream_generate in one Python process on the same model. It prints,
// min / median / max over the rounds, the ratio of streamed tokens per second
// (HTTP / in-process), the time to first token that HTTP adds, and the
// server's CPU time per streamed token (the process's CPU time less the client
// thread's). The same CPU figure is taken, with the same client and the same
// pace of lines, for a bare relay: a thread that waits on the lines of a child
// process, reads them and sends each as an event chunk (one wait, one read,
// one send per token); the ratio of the two is what the server adds over what
// the kernel costs on this machine.
//
// The first token comes later from a process that sat idle than from one that
// just ran (here by a millisecond or more on the tiny model), so the added
// time is taken like for like:
// each side right after a request of its own, and each side after the same
// idle second. The third figure puts the server after that idle second
// against the in-process run straight after its warm-up, which counts the
// worker's idleness as the server's. Prompt reuse is off (both sides run the
// whole prompt), so the figures hold the path, not the cache.
// Asserts nothing. Run from the build folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"

using namespace norvix;

namespace {

constexpr int kRounds = 7;
constexpr double kIdleSeconds = 1.0;
constexpr int kTokens = 256;
constexpr const char* kModelId = "bench/endless";

// Same prompt and limit as the HTTP request: time to the first text piece,
// and the pieces after the first over the time between the first and the last;
// after a warm-up, once at once ("hot") and once after an idle pause ("idle").
const char* kStreamGenerate = R"(
import json, sys, time
from mlx_lm import load, stream_generate
from mlx_lm.sample_utils import make_sampler
model, tok = load(sys.argv[1])
prompt = tok.apply_chat_template([{"role": "user", "content": "say the words"}], add_generation_prompt=True, tokenize=False)
def run():
    start = time.perf_counter(); times = []
    for r in stream_generate(model, tok, prompt, max_tokens=int(sys.argv[2]), sampler=make_sampler(0.0)):
        if r.text: times.append(time.perf_counter() - start)
    return times
run()
hot = run()
time.sleep(float(sys.argv[3]))
idle = run()
print(json.dumps({"ttft_hot": hot[0], "ttft_idle": idle[0], "tps": (len(hot) - 1) / (hot[-1] - hot[0])}))
)";

std::string request_body() {
  nlohmann::json message = {{"role", "user"}, {"content", "say the words"}};
  return nlohmann::json{{"model", kModelId},
                        {"messages", nlohmann::json::array({message})},
                        {"temperature", 0},
                        {"max_tokens", kTokens},
                        {"stream", true}}
      .dump();
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct StreamFigures {
  double ttft = 0;
  double tps = 0;
  double server_cpu_per_token = 0;
};

StreamFigures http_stream(const std::string& url) {
  const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double client_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto call = bench::post_chat(url, request_body(), true);
  const double client = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - client_before;
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
  const auto& t = call.piece_times;
  if (call.status != 200 || t.size() < 2) {
    std::fprintf(stderr, "streamed chat failed: status %ld, %zu pieces\n", call.status, t.size());
    std::exit(1);
  }
  // Pieces that arrived together count as one; tokens are the limit (the model never ends early).
  return {t.front(), static_cast<double>(kTokens - 1) / (t.back() - t.front()), (process - client) / kTokens};
}

// One streamed request answered by the bare relay: the child process writes
// kTokens worker-like lines, `gap` apart; each is sent as a content event.
// Answers the relay thread's CPU seconds per token.
double bare_relay_cpu_per_token(std::chrono::nanoseconds gap) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bare relay listen");
    std::exit(1);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/chat/completions";
  double relay_cpu = 0;
  std::thread relay([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;  // as the server's sockets
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[16384];
    // The head, then its body (curl sends a Content-Length).
    for (;;) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        const auto body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        if (request.size() >= end + 4 + body) break;
      }
      const auto n = ::read(conn, buf, sizeof buf);
      if (n <= 0) std::exit(1);
      request.append(buf, static_cast<std::size_t>(n));
    }
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
      static const char line[] = "{\"rid\":\"1\",\"delta\":\" word\"}\n";
      const timespec pause{0, static_cast<long>(gap.count())};
      for (int i = 0; i < kTokens; ++i) {
        if (::write(lines[1], line, sizeof line - 1) < 0) ::_exit(1);
        ::nanosleep(&pause, nullptr);
      }
      ::_exit(0);
    }
    ::close(lines[1]);
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
        "connection: close\r\n\r\n";
    (void)!::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    std::string pending;
    const std::string data =
        "data: {\"id\":\"chatcmpl-bare\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"bench\","
        "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" word\"},\"finish_reason\":null}]}\n\n";
    char size[20];
    const auto size_end = std::to_chars(std::begin(size), std::end(size), data.size(), 16).ptr;
    const std::string event = std::string(size, size_end) + "\r\n" + data + "\r\n";
    for (;;) {
      pollfd p{lines[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      const auto n = ::read(lines[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        (void)!::send(conn, event.data(), event.size(), MSG_NOSIGNAL);
        pending.erase(0, nl + 1);
      }
    }
    (void)!::send(conn, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    relay_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    ::close(lines[0]);
    ::waitpid(child, nullptr, 0);
    ::shutdown(conn, SHUT_WR);
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  });
  const auto call = bench::post_chat(url, "{}", true);
  relay.join();
  ::close(listener);
  if (call.status != 200 || call.piece_times.size() != static_cast<std::size_t>(kTokens)) {
    std::fprintf(stderr, "bare relay: status %ld, %zu pieces\n", call.status, call.piece_times.size());
    std::exit(1);
  }
  return relay_cpu / kTokens;
}

}  // namespace

int main() {
  const auto model = bench::endless_model();
  bench::set_worker_environment();
  setenv("VESMAR_MLX_PROMPT_CACHE_MB", "0", 1);  // before the server starts its worker
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    const bench::InProcessServer server(kModelId, model, (std::filesystem::current_path() / "bench-http-data").string());
    const auto& url = server.chat_url();
    http_stream(url);  // warm-up: the resident worker loads the model
    std::vector<double> tps_ratio, added_hot, added_idle, added_idle_vs_hot, cpu_per_token, relay_cpu_per_token,
        cpu_ratio;
    const auto idle = std::chrono::duration<double>(kIdleSeconds);
    for (int round = 0; round < kRounds; ++round) {
      const auto bare = nlohmann::json::parse(
          bench::run_python(kStreamGenerate, {model, std::to_string(kTokens), std::to_string(kIdleSeconds)}));
      std::this_thread::sleep_for(idle);
      const StreamFigures after_idle = http_stream(url);
      const StreamFigures hot = http_stream(url);
      // The relay gets its lines at the pace the server just got them.
      const auto gap = std::chrono::nanoseconds(static_cast<long long>(1e9 / hot.tps));
      const double relay = bare_relay_cpu_per_token(gap);
      tps_ratio.push_back(hot.tps / bare["tps"].get<double>());
      added_hot.push_back((hot.ttft - bare["ttft_hot"].get<double>()) * 1e3);
      added_idle.push_back((after_idle.ttft - bare["ttft_idle"].get<double>()) * 1e3);
      added_idle_vs_hot.push_back((after_idle.ttft - bare["ttft_hot"].get<double>()) * 1e3);
      cpu_per_token.push_back(hot.server_cpu_per_token * 1e6);
      relay_cpu_per_token.push_back(relay * 1e6);
      cpu_ratio.push_back(hot.server_cpu_per_token / relay);
    }
    const auto r = bench::spread_of(tps_ratio);
    const auto fh = bench::spread_of(added_hot);
    const auto fi = bench::spread_of(added_idle);
    const auto fx = bench::spread_of(added_idle_vs_hot);
    const auto c = bench::spread_of(cpu_per_token);
    std::printf("streamed %d tokens, min / median / max over %d rounds:\n", kTokens, kRounds);
    std::printf("  tok/s ratio (HTTP / in-process stream_generate): %.2f / %.2f / %.2f\n", r.min, r.median, r.max);
    std::printf("  added time to first token (ms), both hot:        %.1f / %.1f / %.1f\n", fh.min, fh.median, fh.max);
    std::printf("  added time to first token (ms), both after %.0f s: %.1f / %.1f / %.1f\n", kIdleSeconds, fi.min,
                fi.median, fi.max);
    std::printf("  server after %.0f s against in-process hot (ms):  %.1f / %.1f / %.1f\n", kIdleSeconds, fx.min,
                fx.median, fx.max);
    const auto b = bench::spread_of(relay_cpu_per_token);
    const auto q = bench::spread_of(cpu_ratio);
    std::printf("  server CPU per streamed token (us):              %.1f / %.1f / %.1f\n", c.min, c.median, c.max);
    std::printf("  bare relay CPU per token, same pace (us):        %.1f / %.1f / %.1f\n", b.min, b.median, b.max);
    std::printf("  server CPU per token / bare relay's:             %.2f / %.2f / %.2f\n", q.min, q.median, q.max);
  }
  curl_global_cleanup();
  return 0;
}
