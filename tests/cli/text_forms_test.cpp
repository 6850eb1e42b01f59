// Texts the command line prints: table cells, debug forms, number arguments,
// the load-test report, the hint commands and the mirror views.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/arg_numbers.h"
#include "performance/chat_load_report.h"
#include "cli/hint_commands.h"
#include "cli/mirror_sources.h"
#include "cli/table_text.h"

namespace norvix::cli {
namespace {

TEST(TableText, CutsAndPadsByCodePoints) {
  // 30 characters of three bytes each, 90 bytes in all, so cutting by bytes and cutting by code
  // points give different results.
  const std::string thirty_cjk = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "模";
    return s;
  }();
  const std::string cut = cut_text(thirty_cjk, 28);
  EXPECT_EQ(code_points(cut), 28u);
  // The ellipsis counts towards the limit: 27 characters, or 81 bytes, are kept and the ellipsis
  // is the 28th.
  EXPECT_EQ(cut, thirty_cjk.substr(0, 27 * 3) + "…");
  // A text exactly at the limit stays whole. With one letter more, nine letters and the ellipsis
  // remain.
  EXPECT_EQ(cut_text("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(cut_text("abcdefghijk", 10), "abcdefghi…");
  EXPECT_EQ(pad_right("名称", 6), "名称    ");
  // Padding does not shorten: a text wider than the column passes through unchanged, so callers
  // that need a fixed width cut first, as the next line does.
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  // Five code points after the cut, ñand and the ellipsis, then one space to reach six.
  EXPECT_EQ(pad_right(cut_text("ñandú-ñandú", 5), 6), "ñand… ");
  // Unlike cut_text, cut_prefix adds no ellipsis, so the result is a plain beginning of the text.
  EXPECT_EQ(cut_prefix("sk-abc", 12), "sk-abc");
  EXPECT_EQ(cut_prefix("密钥密钥密钥", 2), "密钥");
}

TEST(TableText, DebugForms) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"dl-1", "dl-2"}), "[\"dl-1\", \"dl-2\"]");
  const std::string x = "x";
  // Takes a pointer, with null standing for the absent value.
  EXPECT_EQ(debug_optional(&x), "Some(\"x\")");
  EXPECT_EQ(debug_optional(nullptr), "None");
  // The input holds a quote, a backslash and a newline. Each must come out as a two-character
  // escape inside the outer quotes.
  EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(ArgNumbers, StrictBaseTen) {
  struct Case {
    NumberKind kind;
    const char* text;
    bool ok;
  };
  // Pairs of rows mark the limits: 65535 and 65536, 2^32 - 1 and 2^32, 2^64 - 1 and 2^64. Int64
  // refuses -5 although the type could hold it. 1e999 is too large for a double and is refused, as
  // are the words inf and nan.
  const Case cases[] = {
      {NumberKind::U16, "0", true},       {NumberKind::U16, "65535", true},   {NumberKind::U16, "65536", false},
      {NumberKind::U16, "007", true},     {NumberKind::U16, "0x1F", false},   {NumberKind::U16, " 1", false},
      {NumberKind::U32, "4294967295", true}, {NumberKind::U32, "4294967296", false},
      {NumberKind::Count, "-1", false},   {NumberKind::Count, "+1", false},   {NumberKind::Count, "", false},
      {NumberKind::Count, "18446744073709551615", true}, {NumberKind::Count, "18446744073709551616", false},
      {NumberKind::Int64, "-5", false},   {NumberKind::Int64, "9223372036854775807", true},
      {NumberKind::Int64, "1e3", false},  {NumberKind::Decimal, "1e-4", true}, {NumberKind::Decimal, "0.5", true},
      {NumberKind::Decimal, "inf", false}, {NumberKind::Decimal, "nan", false}, {NumberKind::Decimal, "-0.1", false},
      {NumberKind::Decimal, "1e999", false},
  };
  for (const auto& c : cases) {
    // An empty error text means the number is accepted.
    EXPECT_EQ(number_arg_error(c.kind, c.text).empty(), c.ok) << c.text;
  }
  EXPECT_EQ(read_unsigned_arg(NumberKind::U16, "010"), 10u);
  // A fixed present time keeps the limit computed below the same on every run.
  const std::int64_t now = 1'700'000'000;
  EXPECT_TRUE(expiry_days_error("36500", now).empty());
  EXPECT_TRUE(expiry_days_error("0", now).empty());
  // The largest number of days whose seconds still fit after `now`: 106751991147624 here. Division
  // rounds down, so max_days * 86400 + now stays within INT64_MAX, while one day more goes past
  // it.
  const std::int64_t max_days = (INT64_MAX - now) / 86400;
  EXPECT_TRUE(expiry_days_error(std::to_string(max_days), now).empty());
  EXPECT_FALSE(expiry_days_error(std::to_string(max_days + 1), now).empty());
  EXPECT_FALSE(expiry_days_error("-1", now).empty());
}

ChatLoadReport sample_report() {
  // The figures agree with one another: 11 successes and 1 failure make 12 requests, and 12
  // requests in 4000 ms make 3 per second. The first-token values and the samples are left unset
  // for the tests to fill in.
  ChatLoadReport r;
  r.configured_concurrency = 4;
  r.total_requests = 12;
  r.warmup_requests = 2;
  r.peak_in_flight = 3;
  r.successful_requests = 11;
  r.failed_requests = 1;
  r.wall_time_ms = 4000;
  r.qps = 3;
  r.latency_ms_avg = 12;
  r.latency_ms_p50 = 10;
  r.latency_ms_p95 = 20;
  r.latency_ms_p99 = 30;
  r.total_input_bytes = 100;
  r.total_output_bytes = 200;
  r.total_prompt_tokens_est = 25;
  r.total_completion_tokens_est = 50;
  r.use_stream = true;
  return r;
}

std::string text_of(const ChatLoadReport& r) {
  std::ostringstream out;
  chat_load_report_text(r, out);
  return out.str();
}

TEST(ChatLoadReportText, SixLines) {
  ChatLoadReport r = sample_report();
  // 5.26 must round to 5.3 in the text. p99 stays unset and must print as a dash while its
  // neighbours print numbers.
  r.first_token_ms_avg = 5.26;
  r.first_token_ms_p50 = 5;
  r.first_token_ms_p95 = 7;
  // The whole text is compared, so a changed space or order fails. Adjacent literals join, which
  // makes the last two a single io line.
  EXPECT_EQ(text_of(r),
            "=== Chat load report ===\n"
            "concurrency(config)=4  peak_in_flight=3  warmup=2  measured=12\n"
            "ok=11  fail=1  wall=4000ms  QPS≈3.00  stream=true\n"
            "latency_ms  avg=12.0  p50=10  p95=20  p99=30\n"
            "first_token_ms  avg=5.3  p50=5  p95=7  p99=-\n"
            "io  total_input_bytes=100  total_output_bytes=200  prompt_tokens_est(sum)=25  "
            "completion_tokens_est(sum)=50\n");
}

TEST(ChatLoadReportText, FirstTokenLineWithoutAverageIsNotAvailable) {
  ChatLoadReport r = sample_report();
  r.use_stream = false;
  // The missing average decides for the whole line: although this percentile is set, the n/a text
  // must appear instead of a line with p50=5.
  r.first_token_ms_p50 = 5;  // ignored without an average
  const std::string text = text_of(r);
  EXPECT_NE(text.find("\nfirst_token_ms  (n/a — 非流式或无样本)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stream=false"), std::string::npos);
}

TEST(ChatLoadReportJson, KeysInOrderAndNulls) {
  ChatLoadReport r = sample_report();
  ChatRequestPerfSample ok;
  ok.seq = 1;
  ok.ok = true;
  ok.latency_ms = 10;
  ok.first_token_ms = 3;
  ok.prompt_tokens_est = 4;
  ok.completion_tokens_est = 8;
  // Latency, first token and byte counts are left at their defaults, as a request that failed
  // early would leave them.
  ChatRequestPerfSample failed;
  failed.seq = 2;
  failed.error = "ipc_error|boom";
  r.samples = {ok, failed};
  const auto j = chat_load_report_json(r);
  std::vector<std::string> keys;
  // Walks the keys in the order the object stores them. The expected order is not alphabetical, so
  // an nlohmann object that sorts its keys would fail here.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "configuredConcurrency", "totalRequests",    "warmupRequests",    "peakInFlight",     "successfulRequests",
      "failedRequests",        "wallTimeMs",       "qps",               "latencyMsAvg",     "latencyMsP50",
      "latencyMsP95",          "latencyMsP99",     "firstTokenMsAvg",   "firstTokenMsP50",  "firstTokenMsP95",
      "firstTokenMsP99",       "totalInputBytes",  "totalOutputBytes",  "totalPromptTokensEst",
      "totalCompletionTokensEst", "useStream",     "samples"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["firstTokenMsAvg"].is_null());
  // Comparing the dumped text also fixes the key order inside a sample, and shows that an unset
  // error is written as null rather than left out.
  EXPECT_EQ(j["samples"][0].dump(),
            R"({"seq":1,"ok":true,"latencyMs":10,"firstTokenMs":3,"inputBytes":0,"outputBytes":0,)"
            R"("promptTokensEst":4,"completionTokensEst":8,"error":null})");
  EXPECT_EQ(j["samples"][1]["ok"], false);
  EXPECT_EQ(j["samples"][1]["error"], "ipc_error|boom");
  EXPECT_TRUE(j["samples"][1]["firstTokenMs"].is_null());
}

TEST(HintCommands, ShortestDecimal) {
  // The result is plain decimal notation with no exponent, even for 2e-7, and a whole number
  // carries no fraction. 0.1 must not show the digits of its inexact binary value.
  EXPECT_EQ(shortest_decimal(1e-4), "0.0001");
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(2e-7), "0.0000002");
}

TEST(HintCommands, EchoOptions) {
  // The four hints share one stream, so the expected text is their output joined in call order.
  std::ostringstream out;
  run_server_hint(ServerLogs{250, true}, out);
  run_api_hint(ApiCommand{"0.0.0.0", 1}, out);
  // Sets just the model and the data; output, rank, batch size and epochs in the expected line are
  // the struct's defaults.
  FinetuneCreate c{"m", "d"};
  c.learning_rate = 0.5;
  c.qlora = true;
  // Quotes inside the name show that it is printed in the escaped debug form and not pasted in
  // raw.
  c.name = "a \"b\"";
  run_finetune_hint(c, out);
  run_finetune_hint(FinetuneStatus{"t"}, out);
  EXPECT_EQ(out.str(),
            "日志跟随（lines=250, follow=true）尚未接入 CLI；请查看系统日志或终端中启动应用的输出。\n"
            "OpenAI 兼容 HTTP 服务请从应用内配置并启动，而非 0.0.0.0:1 独立进程。\n"
            "微调流水线尚未接入 CLI。\n"
            "参数已记录: model=m data=d out=./output rank=8 lr=0.5 bs=4 epochs=3 qlora=true "
            "name=Some(\"a \\\"b\\\"\")\n"
            "微调相关子命令尚未接入 CLI。\n");
}

TEST(MirrorSources, RowsAndTable) {
  const auto rows = get_mirrors(HubEndpoints{});
  ASSERT_EQ(rows.size(), 3u);
  // The priority must equal the position in the list, starting at 0.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].priority, i);
    EXPECT_TRUE(rows[i].enabled);
  }
  EXPECT_EQ(rows[0].name, "huggingface.co");
  EXPECT_EQ(rows[0].base_url, "https://huggingface.co");
  EXPECT_EQ(rows[1].name, "HF-Mirror");
  EXPECT_EQ(rows[2].name, "ModelScope");
  // The final slash of the first address must go. As that address is not the public one, the row's
  // name becomes its host and port.
  const auto loopback = get_mirrors(*parse_hub_endpoints(R"({"official": "http://127.0.0.1:7001/", "mirror": "http://127.0.0.1:7002"})"));
  EXPECT_EQ(loopback[0].name, "127.0.0.1:7001");  // the preferred-mirror value that selects it
  EXPECT_EQ(loopback[0].base_url, "http://127.0.0.1:7001");
  EXPECT_EQ(loopback[1].base_url, "http://127.0.0.1:7002");
  EXPECT_EQ(mirror_source_json(rows[1]).dump(),
            R"({"name":"HF-Mirror","base_url":"https://hf-mirror.com","priority":1,"enabled":true,"location":"中国","location_code":"china"})");
  std::ostringstream out;
  // The name has 23 code points for a column of 22, so 21 are kept and the ellipsis fills the last
  // place. The cut again counts code points, not the double width such characters take on a
  // terminal.
  print_mirror_table({{"一个很长很长很长很长很长很长很长很长的名字啊呀", "https://x", 7, true, "地"}}, out);
  EXPECT_EQ(out.str(), "名称                     Base URL                             优先级    地区\n" +
                           std::string(100, '-') +
                           "\n一个很长很长很长很长很长很长很长很长的名字… https://x                            7      地\n");
}

TEST(MirrorSources, ProbeSelectionAndAddresses) {
  // However many slashes the base ends with, the probed address has exactly one: two are reduced
  // and a missing one is added.
  EXPECT_EQ(mirror_probe_address("https://a.example//"), "https://a.example/");
  EXPECT_EQ(mirror_probe_address("https://a.example"), "https://a.example/");
  const std::vector<MirrorSource> rows = {{"HF-Mirror", "https://m.example//", 0, true, ""},
                                          {"Other", "https://o.example", 1, true, ""}};
  std::vector<std::string> probed;
  // Stands in for the network: it notes the address it was asked for and calls just m.example
  // reachable, so both result texts can be checked without a connection.
  const auto probe = [&](const std::string& a) {
    probed.push_back(a);
    return a.find("m.example") != std::string::npos;
  };
  std::ostringstream out;
  // The wanted name is trimmed and compared without regard to case, and the row is printed under
  // its own spelling. The double slash of its address has become one.
  EXPECT_TRUE(run_mirror_probes(rows, std::string("  hf-MIRROR "), probe, out));
  EXPECT_EQ(out.str(), "  HF-Mirror → 可达 (https://m.example/)\n");
  out.str("");
  // Without a name both rows are probed in list order, and an unreachable one does not stop the
  // run.
  run_mirror_probes(rows, std::nullopt, probe, out);
  EXPECT_EQ(out.str(), "  HF-Mirror → 可达 (https://m.example/)\n  Other → 不可达或超时 (https://o.example/)\n");
  out.str("");
  // Cleared so that the empty list at the end proves an unknown name causes no probe.
  probed.clear();
  EXPECT_FALSE(run_mirror_probes(rows, std::string("nothing"), probe, out));
  EXPECT_EQ(out.str(), "未找到匹配镜像名称\n");
  EXPECT_TRUE(probed.empty());
}

}  // namespace
}  // namespace norvix::cli

#include "cli/api_key_args.h"

namespace norvix::cli {
namespace {

TEST(ApiKeyArgs, Permissions) {
  using Names = std::vector<std::string>;
  // Pieces are trimmed and lowercased, blanks are dropped, and a repeat is dropped in favour of
  // its first place in the order.
  EXPECT_EQ(parse_permission_names(" Inference ,,FULLACCESS,inference").value(), (Names{"inference", "fullaccess"}));
  // A text of separators alone falls back to the inference permission instead of giving a key with
  // none.
  EXPECT_EQ(parse_permission_names(",").value(), Names{"inference"});
  EXPECT_EQ(parse_permission_names("training, systemconfig").value(), (Names{"training", "systemconfig"}));
  const auto bad = parse_permission_names("inference, Admin ");
  ASSERT_FALSE(bad.ok());
  // The message repeats the refused name trimmed but in the caller's spelling. One unknown name
  // refuses the whole list, though inference was valid.
  EXPECT_EQ(bad.error(), "未知权限: Admin（可用逗号分隔多个）");
}

TEST(ApiKeyArgs, ModelsAndDescription) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(parse_allowed_models(std::string(" a , , b ")), (Names{"a", "b"}));
  // A text that names no model means every model, as the option's help says.
  for (const char* none : {"", " ", ",", " , ,"}) EXPECT_TRUE(parse_allowed_models(std::string(none)).empty()) << none;
  EXPECT_TRUE(parse_allowed_models(std::nullopt).empty());
  // A blank description becomes an absent one, not an empty string.
  EXPECT_EQ(clean_description(std::string("   ")), std::nullopt);
  EXPECT_EQ(clean_description(std::string(" d ")), "d");
}

}  // namespace
}  // namespace norvix::cli

#include "cli/mlx_resources.h"

namespace norvix::cli {
namespace {

TEST(MlxResources, ResourceDirectoryOfAGivenScript) {
  // The resources/python tail is stripped just when the script has the expected file name and both
  // folders. Otherwise the script's own folder is the answer, and a bare file name gives the
  // current folder.
  EXPECT_EQ(resource_dir_of_script("/r/resources/python/mlx_ipc_chat.py"), "/r");
  EXPECT_EQ(resource_dir_of_script("/r/python/mlx_ipc_chat.py"), "/r/python");
  EXPECT_EQ(resource_dir_of_script("/r/resources/python/other.py"), "/r/resources/python");
  EXPECT_EQ(resource_dir_of_script("mlx_ipc_chat.py"), ".");
}

}  // namespace
}  // namespace norvix::cli

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace norvix::cli {
namespace {

// A one-shot loopback HTTP server answering every request with `status_line`.
class OneShotServer {
 public:
  // Serves a single connection: the thread accepts once, reads once, replies and closes. It
  // captures `this`, so the object has to stay where it was built.
  explicit OneShotServer(std::string status_line) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system pick a free one; getsockname then reads back
    // which it was. Tests running side by side so do not clash.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening starts before the thread does, so a client that connects right after construction
    // waits in the queue even if accept has not been reached.
    listen(fd_, 4);
    thread_ = std::thread([this, status_line] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] auto n = read(c, buf, sizeof buf);
      const std::string reply = status_line + "\r\nContent-Length: 0\r\nLocation: http://127.0.0.1:1/\r\n\r\n";
      [[maybe_unused]] auto w = write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotServer() {
    // Wakes a thread still blocked in accept when no client came; closing the descriptor alone
    // does not do that on Linux. Without the join below, destroying a running thread would end the
    // program.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(MirrorProbe, OnlyTwoHundredsAreReachable) {
  {
    OneShotServer ok("HTTP/1.1 200 OK");
    EXPECT_TRUE(http_probe_2xx(ok.url(), 5));
  }
  {
    // The redirect itself must count as unreachable, whatever its Location header points to.
    OneShotServer moved("HTTP/1.1 301 Moved Permanently");
    EXPECT_FALSE(http_probe_2xx(moved.url(), 5));
  }
  {
    OneShotServer missing("HTTP/1.1 404 Not Found");
    EXPECT_FALSE(http_probe_2xx(missing.url(), 5));
  }
  // The temporary server is destroyed at the end of the next statement, after its address was
  // copied out, so the probe meets a port where nothing listens any more.
  std::string closed_url;
  { closed_url = OneShotServer("HTTP/1.1 200 OK").url(); }
  EXPECT_FALSE(http_probe_2xx(closed_url, 5));
}

}  // namespace
}  // namespace norvix::cli
