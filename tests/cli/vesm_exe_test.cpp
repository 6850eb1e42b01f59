// The real program as `vesm`: exit statuses, which stream carries what, and
// the exact texts of the commands that need no other subsystem.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "cli/run_vesm.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

// Each test gets a new home, so a data directory, a store or an environment setting made by one
// test cannot change the result of the next.
class Vesm : public ::testing::Test {
 protected:
  VesmHome home;
};

TEST_F(Vesm, ArgumentErrorsExitTwoOnStandardError) {
  // The option is accepted by itself, and the error is the absent subcommand. Standard output
  // stays empty, so a script that reads it gets no half answer.
  auto r = run_vesm({"-v"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("a subcommand is required"), std::string::npos) << r.err;

  // A command group without its subcommand prints its usage text, but as an error: on standard
  // error and with status 2.
  r = run_vesm({"model"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: vesm model"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("显示模型详情"), std::string::npos);

  // For api the short -h belongs to --host, so it counts as an option without its value and not as
  // a request for help.
  r = run_vesm({"api", "-h"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--host"), std::string::npos) << r.err;

  // These values have the right form but lie out of range: a negative size, a port above 65535 and
  // a rate limit of zero. They must be refused while the arguments are read, before a command
  // starts.
  for (const auto& args : std::vector<std::vector<std::string>>{{"cache", "set-size", "-5"},
                                                                {"server", "start", "-p", "70000"},
                                                                {"api-key", "create", "-n", "k", "--rate-limit", "0"}}) {
    r = run_vesm(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "");
  }
  // Nothing ran: no data directory was made.
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".local/share/com.norvix"));
}

TEST_F(Vesm, HelpAndVersionExitZeroOnStandardOutput) {
  auto r = run_vesm({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "vesm 1.0.6\n");
  r = run_vesm({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // Help that was asked for goes to standard output alone, unlike the usage text printed for an
  // error.
  EXPECT_EQ(r.err, "");
  for (const char* text : {"Norvix — Mac 大模型管理 CLI", "启用详细输出", "配置文件路径", "perf-chat-load"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  // The help of this subcommand has to mention the environment variable as well as the options.
  r = run_vesm({"perf-chat-load", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("VESMAR_MODEL_PATH"), std::string::npos);
}

// These commands do no work of their own and print a fixed text, so the output is compared as a
// whole, line ends included. Each of them exits with 0, because being told where to go is not a
// failure.
TEST_F(Vesm, HintCommandsPrintExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Values that were not given show up as defaults, such as port 1234 for server start, and given
  // ones are echoed, such as 9000 for api. The two finetune create cases differ in -n alone:
  // without it the name prints as None, with it as Some("x").
  const Case cases[] = {
      {{"server", "start"}, "本地 OpenAI 兼容服务请通过应用界面启动（端口 1234，daemon=false）。CLI 不托管长驻 HTTP。\n"},
      {{"server", "stop"}, "请通过应用界面停止本地 API / 远程 HTTPS 服务。\n"},
      {{"server", "restart"}, "请通过应用界面重启相关服务。\n"},
      {{"server", "status"}, "服务运行状态请在应用内查看（OpenAI 本地服务 / 远程访问）。\n"},
      {{"server", "logs"}, "日志跟随（lines=100, follow=false）尚未接入 CLI；请查看系统日志或终端中启动应用的输出。\n"},
      {{"finetune", "create", "-m", "m", "-d", "d"},
       "微调流水线尚未接入 CLI。\n参数已记录: model=m data=d out=./output rank=8 lr=0.0001 bs=4 epochs=3 "
       "qlora=false name=None\n"},
      {{"finetune", "create", "-m", "m", "-d", "d", "-n", "x"},
       "微调流水线尚未接入 CLI。\n参数已记录: model=m data=d out=./output rank=8 lr=0.0001 bs=4 epochs=3 "
       "qlora=false name=Some(\"x\")\n"},
      {{"finetune", "list", "-v"}, "微调相关子命令尚未接入 CLI。\n"},
      {{"batch", "submit", "-i", "in", "-o", "out", "-m", "m"}, "批处理 JSONL 任务队列尚未接入 CLI；请使用应用内批处理或 API。\n"},
      {{"batch", "status", "t1"}, "批处理任务状态请在应用内查看。\n"},
      {{"batch", "cancel", "t1"}, "批处理取消请在应用内操作。\n"},
      {{"batch", "stats"},
       "{\n  \"total_requests\": 0,\n  \"successful_requests\": 0,\n  \"failed_requests\": 0,\n"
       "  \"total_duration_ms\": 0,\n  \"avg_latency_ms\": 0.0,\n  \"throughput_tokens_per_sec\": 0.0\n}\n"
       "（CLI 无应用内会话状态；请在桌面端「批处理」页运行任务后，由该页或 invoke 命令查看统计。）\n"},
      {{"tui"}, "请使用: vesm --tui 或 vesm -t 启动全屏 TUI。\n"},
      {{"api", "--port", "9000"}, "OpenAI 兼容 HTTP 服务请从应用内配置并启动，而非 127.0.0.1:9000 独立进程。\n"},
      {{"mirror", "select"},
       "自动优选镜像尚未持久化到独立配置文件；当前下载默认经国内 HF-Mirror（与 GUI 一致）。\n"
       "官方源请使用: vesm model download … （不加 --cn-mirror）\n"},
      {{"mirror", "set", "ModelScope"},
       "首选镜像「ModelScope」请在应用内设置；CLI 下载请用官方源（不加 --cn-mirror）或国内源（--cn-mirror）。\n"},
      {{"mirror", "test", "nothing"}, "未找到匹配镜像名称\n"},
      {{"cache", "cleanup"}, "过期缓存清理策略尚未通过 CLI 暴露；可在应用内查看缓存管理。\n"},
      {{"cache", "set-size", "20"}, "设置缓存上限 20 GB 请在应用内完成；CLI 暂未连接该配置项。\n"},
      {{"cache", "clear", "l1"}, "当前 CLI 仅支持清空应用磁盘缓存（与 clear_cache 一致）。请使用: l3 | app | all\n"},
  };
  // The checks are EXPECTs, so one wrong text does not hide the others, and the first argument
  // tells which command failed.
  for (const auto& c : cases) {
    const auto r = run_vesm(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(Vesm, MirrorListTable) {
  // With the variable removed the table has to show the built-in addresses and not those of a test
  // Hub.
  home.env().set("VESMAR_HUB_ENDPOINTS", std::nullopt);
  const auto r = run_vesm({"mirror", "list"});
  EXPECT_EQ(r.exit_code, 0);
  // Columns are padded by character count, not by display width. The heading 优先级 has 3 characters
  // and 4 spaces, and a priority has 1 digit and 6 spaces, so both take 7.
  EXPECT_EQ(r.out,
            "名称                     Base URL                             优先级    地区\n" + std::string(100, '-') +
                "\n"
                "huggingface.co         https://huggingface.co               0      官方 · Global\n"
                "HF-Mirror              https://hf-mirror.com                1      中国\n"
                "ModelScope             https://www.modelscope.cn            2      中国 · 魔搭（Hub 权重拉取仍经 HF-Mirror）\n");
}

TEST_F(Vesm, ConfigNamingAFileFails) {
  // A plain file stands where the data directory should be, so the directory cannot be made.
  write_file(home.home() / "plain-file", "x");
  const auto r = run_vesm({"--config", (home.home() / "plain-file").string(), "tui"});
  // The status is 1 and not 2: the arguments were valid, and the failure came while the program
  // was setting up. Even tui, which just prints a hint, does not get to print it.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CLI执行失败: 创建数据目录失败: "), std::string::npos) << r.err;
}

TEST_F(Vesm, ConfigNamingANewDirectoryCreatesItsStore) {
  const auto dir = home.home() / "a" / "b";
  // The option is accepted after the subcommand too, and neither a nor b exists yet, so the
  // program has to create the whole path.
  const auto r = run_vesm({"tui", "-c", dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "app_state.db"));
}

TEST_F(Vesm, DefaultDataDirectoryIsThePlatformOne) {
  // Even a command that just prints a hint opens the store, so tui is enough to show where the
  // default one goes.
  const auto r = run_vesm({"tui"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(home.home() / ".local/share/com.norvix/app_state.db"));
}

// The failure line names why the database did not open.
TEST_F(Vesm, UnopenableStoreFailsWithItsReason) {
  const auto dir = home.home() / "data";
  // The make step puts the store into the state that the program must refuse, and reason is the
  // text expected for it.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a directory in the database's place", [&] { std::filesystem::create_directories(dir / "app_state.db"); },
       "unable to open database file"},
      {"a database made by a newer version",
       [&] {
         // The store is made by the program's own code and then marked with version 999, so the
         // version is the one thing wrong with it. The variable is local to the lambda, so it is
         // gone before the program opens the file.
         auto store = open_app_store(dir);
         ASSERT_TRUE(store.ok());
         exec_sql(**store, "PRAGMA user_version = 999");
       },
       "app_state.db has version 999, made by a newer version of this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the directory; otherwise the folder left in the database's place by
    // the first case would break the second.
    std::filesystem::remove_all(dir);
    c.make();
    const auto r = run_vesm({"-c", dir.string(), "mirror", "list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const auto at = r.err.find("CLI执行失败: 打开应用数据库失败: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Cuts out the text from the failure prefix to the end of its line, so the reason must stand
    // on that same line and not somewhere else in the log. Without a newline the length is too
    // large and substr stops at the end of the text.
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }
}

TEST_F(Vesm, WorkerRuntimeProblemsOnlyWarn) {
  // The script sits alone in its folder, so the search for a package list beside it finds nothing.
  const auto lone = home.home() / "lone" / "mlx_ipc_chat.py";
  write_file(lone, "# a worker script with no package list beside it\n");
  constexpr std::string_view kMissingScript = "VESMAR_MLX_SCRIPT names a missing file";
  struct Case {
    const char* name;
    std::filesystem::path script;
    std::string warning;  // empty: none
    bool missing_script;  // the fallback is announced, once
  };
  const Case cases[] = {
      // The lookup falls back to the program's own resources, which hold the script.
      {"a missing VESMAR_MLX_SCRIPT", home.home() / "missing.py", "", true},
      {"a script without a package list", lone,
       "CLI MLX 运行时初始化未完成: 未找到 requirements-ipc.txt 或 requirements.txt（" + lone.parent_path().string() +
           "）（可设置 VESMAR_PYTHON 或从应用包内运行）",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.env().set("VESMAR_MLX_SCRIPT", c.script.string());
    const auto r = run_vesm({"tui"});
    // In both cases the command itself succeeds. A worker runtime that is not ready must not stop
    // a command that does not use it.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A case without a warning checks that the general prefix is absent, so a warning with any
    // other reason would fail it too.
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("CLI MLX 运行时初始化未完成"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    // The position is kept because the checks below use it three times: to see that the warning is
    // there, to cut out its line and to look for a second one.
    const std::size_t warned = r.err.find(kMissingScript);
    if (!c.missing_script) {
      EXPECT_EQ(warned, std::string::npos) << r.err;
      continue;
    }
    ASSERT_NE(warned, std::string::npos) << r.err;
    const std::string line = r.err.substr(warned, r.err.find('\n', warned) - warned);
    // The warning has to name the path that was set, so the user can see which value is wrong.
    EXPECT_NE(line.find(c.script.string()), std::string::npos) << line;
    // Searching from one character past the first hit finds a repeat, since the fallback should be
    // announced once per run.
    EXPECT_EQ(r.err.find(kMissingScript, warned + 1), std::string::npos) << "warned twice:\n" << r.err;
  }
  // With VESMAR_PYTHON ready the program made no environment of its own.
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".local/share/com.norvix/mlx-ipc-runtime/.venv"));
}

// A FIFO in place of a file the program reads for every command (the
// download folder's user-dirs.dirs, the remembered import checks, a legacy key
// list, a model's download manifest) counts as no file: nothing waits on it.
TEST_F(Vesm, FifosInPlaceOfItsFilesHoldUpNoCommand) {
  const std::filesystem::path h = home.home();
  // With this variable unset it cannot settle the download folder first, so the FIFO in place of
  // user-dirs.dirs comes into play.
  home.env().set("XDG_DOWNLOAD_DIR", std::nullopt);
  // A small model folder with a config and weights, so that the listing at the end has something
  // to find.
  write_file(h / "Downloads/Norvix/models/org__tiny/config.json", "{}");
  write_file(h / "Downloads/Norvix/models/org__tiny/model.safetensors", std::string(64, '\0'));
  const std::filesystem::path data = h / ".local/share/com.norvix";
  for (const std::filesystem::path& fifo :
       {h / ".config/user-dirs.dirs", data / "mlx-ipc-runtime/import-checks.json", data / "api_keys.json",
        h / "Downloads/Norvix/models/org__tiny/__norvix_download_manifest.json"}) {
    // mkfifo does not create parent folders, so they are made first. No process ever opens these
    // FIFOs for writing, so a plain blocking open for reading would wait for ever.
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"model", "list"}, {"api-key", "list"}}) {
    SCOPED_TRACE(args.front());
    // The time limit turns a command that hangs on a FIFO into a failed check instead of a test
    // run that does not end.
    const auto r = run_vesm_within(args, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The library is still the default one under ~/Downloads.
  const auto listed = run_vesm_within({"model", "list", "-f", "json"}, std::chrono::seconds(120));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Finding the model also shows that the FIFO in place of its manifest did not drop it from the
  // list.
  EXPECT_NE(listed.out.find("org__tiny"), std::string::npos) << listed.out;
}

TEST_F(Vesm, StatusPrintsTheSampleThenTheLoadedModels) {
  const auto r = run_vesm({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The new line and brace at the start of the tail are the end of the status object, so this also
  // checks that the model line follows it directly.
  const std::string tail = "\n}\n已加载模型 (本 CLI 进程内引擎): []\n";
  ASSERT_TRUE(r.out.ends_with(tail)) << r.out;
  // The tail begins with the 3 bytes that close the object, so adding 3 keeps them in the parsed
  // part. The ordered JSON type keeps members in the order they were printed; the default one
  // would sort them and hide a wrong order.
  const auto status = nlohmann::ordered_json::parse(r.out.substr(0, r.out.size() - tail.size() + 3));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "cpu_usage_percent", "memory_usage_mb", "memory_available_mb", "memory_total_mb", "swap_used_mb",
      "swap_total_mb", "disk_mount_label", "disk_total_mb", "disk_used_mb", "network_rx_bytes_per_sec",
      "network_tx_bytes_per_sec", "hostname", "os_long_version", "kernel_version", "uptime_seconds", "cpu_brand",
      "cpu_logical_cores", "cpu_physical_cores", "load_avg_one", "load_avg_five", "load_avg_fifteen",
      "app_version", "gpu_usage_percent", "gpu_memory_mb", "gpu_memory_available_mb"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(status["app_version"], "1.0.6");
  EXPECT_GT(status["memory_total_mb"].get<std::uint64_t>(), 0u);

  const auto verbose = run_vesm({"status", "-v"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  // The verbose line must come straight after the unchanged model line. Its number is left out of
  // the check, since it depends on the catalog.
  EXPECT_NE(verbose.out.find("\n已加载模型 (本 CLI 进程内引擎): []\n目录模型条目数（含远程元数据）: "), std::string::npos)
      << verbose.out;
}

}  // namespace
}  // namespace norvix::test
