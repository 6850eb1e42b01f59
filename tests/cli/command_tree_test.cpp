// The vesm grammar: what parses into which command value, and what is an
// argument error (exit status 2) without running anything.
#include <gtest/gtest.h>

#include "cli/command_tree.h"
#include "support/temp_dir.h"

namespace norvix::cli {
namespace {

// Takes the words after the program name, as parse_cli_args does. The literals are copied into
// owned strings because that function wants a vector of std::string.
ParseOutcome parse(std::initializer_list<const char*> args) {
  std::vector<std::string> v(args.begin(), args.end());
  return parse_cli_args(v);
}

// The nested command value, copied out of the outcome.
template <class T, class Group>
T nested(const ParseOutcome& o) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns T. A failed parse is therefore recorded here, and the caller goes on
  // with a default T. If another command was parsed, std::get throws and the test fails.
  EXPECT_TRUE(o.cli.has_value()) << o.err;
  if (!o.cli) return T{};
  return std::get<T>(std::get<Group>(o.cli->command));
}

TEST(CommandTree, DefaultsAndValues) {
  // Just the required model and data options are given, so the values checked next are the
  // defaults.
  const auto create = nested<FinetuneCreate, FinetuneCommand>(parse({"finetune", "create", "-m", "m", "-d", "d"}));
  EXPECT_EQ(create.output, "./output");
  EXPECT_EQ(create.lora_rank, 8u);
  EXPECT_EQ(create.learning_rate, 1e-4);
  EXPECT_EQ(create.batch_size, 4u);
  EXPECT_EQ(create.epochs, 3u);
  EXPECT_FALSE(create.name.has_value());

  const auto download = nested<ModelDownload, ModelCommand>(parse({"model", "download", "org/x", "-c"}));
  EXPECT_EQ(download.model_id, "org/x");
  EXPECT_EQ(download.quantization, "q4_k_m");
  EXPECT_TRUE(download.cn_mirror);

  // 4294967295 is 2^32 - 1, the largest value an unsigned 32-bit field holds, so a narrower or
  // signed field would show here.
  const auto key = nested<ApiKeyCreate, ApiKeyCommand>(
      parse({"api-key", "create", "-n", "k", "-e", "30", "--rate-limit", "4294967295", "-m", "a,b"}));
  EXPECT_EQ(key.expires, 30);
  EXPECT_EQ(key.rate_limit, 4294967295u);
  EXPECT_EQ(key.models, "a,b");
  EXPECT_EQ(key.permissions, "inference");
  EXPECT_FALSE(key.description.has_value());

  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma between the template arguments.
  EXPECT_EQ((nested<ApiKeyTest, ApiKeyCommand>(parse({"api-key", "test", "k"})).endpoint), "http://localhost:8080");
  EXPECT_EQ((nested<CacheClear, CacheCommand>(parse({"cache", "clear"})).level), "all");
  EXPECT_EQ((nested<CacheSetSize, CacheCommand>(parse({"cache", "set-size", "20"})).max_size), 20);
  EXPECT_EQ((nested<ServerLogs, ServerCommand>(parse({"server", "logs"})).lines), 100u);
}

TEST(CommandTree, NumbersAreBaseTen) {
  // A leading zero is a decimal digit, never an octal prefix.
  EXPECT_EQ((nested<ServerStart, ServerCommand>(parse({"server", "start", "-p", "010"})).port), 10);
  EXPECT_EQ((nested<ServerStart, ServerCommand>(parse({"server", "start", "--port=65535"})).port), 65535);
  // This command sits directly in the command variant without a group, so nested() does not fit. A
  // concurrency of 0 passes the grammar, and 100000 is above the 16-bit limit of 65535.
  const auto o = parse({"perf-chat-load", "--concurrency", "0", "--max-tokens", "100000"});
  ASSERT_TRUE(o.cli) << o.err;
  const auto& p = std::get<PerfChatLoad>(o.cli->command);
  EXPECT_EQ(p.concurrency, 0u);
  EXPECT_EQ(p.max_tokens, 100000u);
  EXPECT_EQ(p.total_requests, 12u);
  EXPECT_EQ(p.warmup, 2u);
}

TEST(CommandTree, GlobalOptionsAnywhere) {
  auto o = parse({"mirror", "list", "-v", "--config", "/tmp/d"});
  ASSERT_TRUE(o.cli) << o.err;
  EXPECT_TRUE(o.cli->verbose);
  EXPECT_EQ(o.cli->config, "/tmp/d");
  // Before the command, -c is the short form of --config. After `model download` the same letter
  // selects the mirror, as DefaultsAndValues checks.
  o = parse({"-c", "/tmp/e", "mirror", "list"});
  ASSERT_TRUE(o.cli) << o.err;
  EXPECT_EQ(o.cli->config, "/tmp/e");
  EXPECT_FALSE(o.cli->verbose);
  // status and finetune list keep -v for themselves.
  o = parse({"status", "-v"});
  ASSERT_TRUE(o.cli) << o.err;
  // The global flag and the command's own flag are separate fields. The -v after `status` must set
  // the second and leave the first false.
  EXPECT_FALSE(o.cli->verbose);
  EXPECT_TRUE(std::get<StatusCommand>(o.cli->command).verbose);
  EXPECT_TRUE((nested<FinetuneList, FinetuneCommand>(parse({"finetune", "list", "-v"})).verbose));
}

TEST(CommandTree, ApiShortHIsHost) {
  const auto o = parse({"api", "-h", "0.0.0.0", "-p", "9000"});
  ASSERT_TRUE(o.cli) << o.err;
  EXPECT_EQ(std::get<ApiCommand>(o.cli->command).host, "0.0.0.0");
  EXPECT_EQ(std::get<ApiCommand>(o.cli->command).port, 9000);
  // With no value after it, -h must fail and name --host. Exit status 0 here would mean it had
  // been taken for a help request.
  const auto missing = parse({"api", "-h"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("--host"), std::string::npos) << missing.err;
  const auto help = parse({"api", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("API端口"), std::string::npos);
}

TEST(CommandTree, ModelPathFromEnvironment) {
  test::ScopedEnv env;
  // Must be set before parse(), since the path is picked up while the arguments are parsed.
  env.set("VESMAR_MODEL_PATH", "/models/tiny");
  auto o = parse({"perf-chat-load"});
  ASSERT_TRUE(o.cli) << o.err;
  EXPECT_EQ(std::get<PerfChatLoad>(o.cli->command).model_path, "/models/tiny");
  // -p is the model path for this command, not a port as in `server start`, and it wins over the
  // environment variable that is still set.
  o = parse({"perf-chat-load", "-p", "/other"});
  ASSERT_TRUE(o.cli) << o.err;
  EXPECT_EQ(std::get<PerfChatLoad>(o.cli->command).model_path, "/other");
}

TEST(CommandTree, ArgumentErrorsExitTwo) {
  // Several rows sit just past a limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64. An
  // expiry of 9223372036854775807 fits a signed 64-bit integer but is still refused, because that
  // many days cannot be added to the present time in seconds; one more does not fit the integer at
  // all. `--expires=-5` binds the value to its option, so the refusal cannot come from -5 being
  // read as an option.
  const std::vector<std::vector<const char*>> cases = {
      {"-v"},
      {"bogus"},
      {"models", "list"},
      {"model", "list", "--bogus"},
      {"model", "download"},
      {"cache", "set-size", "abc"},
      {"cache", "set-size", "-5"},
      {"cache", "set-size", "0x10"},
      {"server", "start", "-p", "70000"},
      {"server", "start", "-p", "-1"},
      {"server", "logs", "-l", "-5"},
      {"server", "logs", "-l", "+5"},
      {"perf-chat-load", "--max-tokens", "4294967296"},
      {"perf-chat-load", "--concurrency", "18446744073709551616"},
      {"finetune", "create", "-m", "m", "-d", "d", "--learning-rate", "abc"},
      {"finetune", "create", "-m", "m", "-d", "d", "--learning-rate", "-1"},
      {"finetune", "create", "-m", "m"},
      {"api-key", "create", "-n", "k", "--rate-limit", "0"},
      {"api-key", "create", "-n", "k", "-e", "-5"},
      {"api-key", "create", "-n", "k", "--expires=-5"},
      {"api-key", "create", "-n", "k", "-e", "9223372036854775807"},
      {"api-key", "create", "-n", "k", "-e", "9223372036854775808"},
      {"help", "nothing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args(c.begin(), c.end());
    const auto o = parse_cli_args(args);
    EXPECT_FALSE(o.cli.has_value()) << args.front();
    EXPECT_EQ(o.exit_code, 2) << o.err;
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  }
}

TEST(CommandTree, GroupWithoutSubcommandShowsItsHelpAsError) {
  for (const char* group : {"model", "mirror", "cache", "server", "finetune", "api-key", "batch"}) {
    // A bare group prints help text, yet on the error stream and with status 2, so a script that
    // forgot the subcommand does not take it for success.
    const auto o = parse({group});
    EXPECT_EQ(o.exit_code, 2) << group;
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(std::string("vesm ") + group), std::string::npos) << o.err;
  }
  EXPECT_NE(parse({"model"}).err.find("列出所有模型"), std::string::npos);
}

TEST(CommandTree, HelpAndVersionGoToStandardOutput) {
  auto o = parse({"--version"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "vesm 1.0.6\n");
  o = parse({"model", "list", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.out.find("过滤关键词"), std::string::npos);
  EXPECT_NE(o.out.find("FORMAT=table"), std::string::npos);
  o = parse({"help", "api-key", "create"});
  EXPECT_EQ(o.exit_code, 0);
  // Status 0 does not mean there is a command to run: for help the command stays empty, so a
  // caller has to test `cli` before using it.
  EXPECT_FALSE(o.cli.has_value());
  EXPECT_NE(o.out.find("速率限制 (请求/分钟)"), std::string::npos);
  o = parse({"cache", "help"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.out.find("设置缓存大小"), std::string::npos);
}

}  // namespace
}  // namespace norvix::cli
