/*
 * Declares the whole command line with CLI11 and turns an argument list into a typed command, a
 * help or version text, or an error with its exit status. Tree registers each subcommand together
 * with a record that the options write into and a factory that wraps the record into a Command.
 * After a successful parse, the deepest selected subcommand is looked up by pointer, first among
 * the help commands and then among the leaves. Factories copy their record, so they have to run
 * after parsing and while the Tree still exists.
 */
#include "cli/command_tree.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/arg_numbers.h"

namespace norvix::cli {
namespace {

constexpr const char* kVersion = "1.0.6";

using LeafFactory = std::function<Command()>;

// --- option helpers: every numeric value is taken as text, checked in base 10
// by our own validator and converted afterwards, so the parser library never
// reads hex, octal or a wrapped negative number.

CLI::Validator number_validator(NumberKind kind) {
  // CLI11 takes an empty string as "valid" and anything else as the error text, which is just what
  // number_arg_error returns. The kind is captured by value because the validator outlives this
  // call.
  return CLI::Validator([kind](std::string& s) { return number_arg_error(kind, s); }, "", "");
}

// Texts that are stored and later written as JSON must be UTF-8.
CLI::Validator utf8_text() {
  return CLI::Validator([](std::string& s) { return is_valid_utf8(s) ? std::string() : "not valid UTF-8"; }, "", "");
}

// The default shown in the help is read from target at this moment, so the record must already
// hold its default when the option is registered. The option keeps a reference to target, which
// has to outlive the parse.
CLI::Option* text(CLI::App* app, const std::string& flags, std::string& target, const std::string& help,
                  const std::string& value_name) {
  return app->add_option(flags, target, help)->type_name(value_name)->capture_default_str();
}

// Shows no default; CLI11 throws a ParseError when the value is missing, so a record read after a
// successful parse has it filled in.
CLI::Option* required_text(CLI::App* app, const std::string& flags, std::string& target, const std::string& help,
                           const std::string& value_name) {
  return app->add_option(flags, target, help)->type_name(value_name)->required();
}

// The callback runs only when a value was supplied, so target keeps nullopt for an absent option
// and a handler can tell "not given" from a given text.
CLI::Option* optional_text(CLI::App* app, const std::string& flags, std::optional<std::string>& target,
                           const std::string& help, const std::string& value_name) {
  return app
      ->add_option_function<std::string>(
          flags, [&target](const std::string& s) { target = s; }, help)
      ->type_name(value_name);
}

CLI::Option* flag(CLI::App* app, const std::string& flags, bool& target, const std::string& help) {
  return app->add_flag(flags, target, help);
}

// Registers the option as a string option, so that CLI11 does no number conversion of its own. The
// kind must not be wider than T: its range check is what makes the narrowing cast lossless.
template <class T>
CLI::Option* unsigned_number(CLI::App* app, const std::string& flags, T& target, NumberKind kind,
                             const std::string& help, const std::string& value_name) {
  // Dereferencing without a test relies on CLI11 running the checks before the callback: a text
  // the reader would refuse has already ended the parse.
  auto* opt = app->add_option_function<std::string>(
      flags, [&target, kind](const std::string& s) { target = static_cast<T>(*read_unsigned_arg(kind, s)); },
      help);
  // The help default is taken from the value in the record before parsing, for example 1234 for
  // the server port.
  opt->check(number_validator(kind))->type_name(value_name)->default_str(std::to_string(target));
  return opt;
}

// The default is passed as text because std::to_string would print 1e-4 as "0.000100". It only
// affects the help; the value used is the one already in target.
CLI::Option* decimal(CLI::App* app, const std::string& flags, double& target, const std::string& help,
                     const std::string& value_name, const std::string& default_text) {
  auto* opt = app->add_option_function<std::string>(
      flags, [&target](const std::string& s) { target = *read_decimal_arg(s); }, help);
  opt->check(number_validator(NumberKind::Decimal))->type_name(value_name)->default_str(default_text);
  return opt;
}

// The parser with its bound storage. Lives on the stack of one parse; the
// options hold references into the leaf records, so it is never moved.
class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CLI::App root{"Norvix — Mac 大模型管理 CLI", "vesm"};
  // Only verbose and config are bound here. The command member is not used; the command comes from
  // the leaf factory instead.
  Cli globals;

  // Finds the factory by the address of the subcommand and runs it, which copies the record as it
  // is now; called before the parse, it would return the defaults. Gives nullopt for a group, the
  // root or a help command, as none of these is registered as a leaf.
  std::optional<Command> command_of(CLI::App* leaf) const {
    for (const auto& [app, make] : leaves_) {
      if (app == leaf) return make();
    }
    return std::nullopt;
  }
  // A null result means "not a help command". A plain `vesm help` gives a valid pointer to an
  // empty list, so callers have to test the pointer and not the size.
  const std::vector<std::string>* help_names_of(CLI::App* app) const {
    for (const auto& [h, names] : help_commands_) {
      if (h == app) return names.get();
    }
    return nullptr;
  }

 private:
  // A record bound to a leaf subcommand; the factory wraps it into a Command.
  template <class Group, class T>
  T& leaf(CLI::App* app) {
    // The record lives on the heap and is owned by the factory, so the reference returned here
    // stays valid while leaves_ grows and reallocates. Holding records by value in that vector
    // would leave the options with dangling references.
    auto record = std::make_shared<T>();
    leaves_.emplace_back(app, [record] { return Command{Group{*record}}; });
    return *record;
  }
  template <class T>
  T& single(CLI::App* app) {
    // Same ownership as in leaf, but without the group layer, since these types are themselves
    // alternatives of Command.
    auto record = std::make_shared<T>();
    leaves_.emplace_back(app, [record] { return Command{*record}; });
    return *record;
  }
  CLI::App* group(const std::string& name, const std::string& description);
  void add_help_command(CLI::App* parent);

  void build_model(CLI::App* g);
  void build_mirror(CLI::App* g);
  void build_cache(CLI::App* g);
  void build_server(CLI::App* g);
  void build_finetune(CLI::App* g);
  void build_api_key(CLI::App* g);
  void build_batch(CLI::App* g);
  void build_singles();

  // Non-owning, as CLI11 owns the subcommands through root. Filled by group() and read once, at
  // the end of the constructor, to give each group its help command.
  std::vector<CLI::App*> groups_;
  std::vector<std::pair<CLI::App*, LeafFactory>> leaves_;
  std::vector<std::pair<CLI::App*, std::shared_ptr<std::vector<std::string>>>> help_commands_;
};

// Puts a subcommand's arguments into the argument group named after its variant.
void name_arguments(CLI::App* app, const std::string& group_name) {
  // Sees only the options that exist at the time of the call, so it comes last in each block; an
  // option added later would keep its default heading in the help. The help flag stays where it
  // is.
  for (CLI::Option* opt : app->get_options()) {
    if (opt != app->get_help_ptr() && opt->get_group() == "Options") opt->group(group_name);
    if (opt != app->get_help_ptr() && opt->get_group() == "Positionals") opt->group(group_name);
  }
}

CLI::App* Tree::group(const std::string& name, const std::string& description) {
  CLI::App* g = root.add_subcommand(name, description);
  groups_.push_back(g);
  // Overrides the "exactly one" rule taken over from the root. With a minimum of 0, a bare `vesm
  // model` parses without an exception, and parse_cli_args can answer with the full help of the
  // group.
  g->require_subcommand(0, 1);
  return g;
}

void Tree::add_help_command(CLI::App* parent) {
  CLI::App* h = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Shared between the option, which fills it by reference, and the help_commands_ entry, which
  // keeps it alive until the names are read after the parse.
  auto names = std::make_shared<std::vector<std::string>>();
  h->add_option("command", *names, "")->type_name("COMMAND");
  help_commands_.emplace_back(h, names);
}

Tree::Tree() {
  // Set before any subcommand is added, because CLI11 gives a new subcommand the help flag its
  // parent has at that moment.
  root.set_help_flag("-h,--help", "Print help");
  root.set_version_flag("-V,--version", std::string("vesm ") + kVersion, "Print version");
  // Makes CLI11 throw when no top-level command is given; parse_cli_args rewrites the message of
  // that exception.
  root.require_subcommand(1);
  root.fallthrough();  // inherited: global options are accepted after any subcommand
  // Falling through happens only for options the subcommand does not know. `vesm status -v`
  // therefore sets StatusCommand::verbose, while `vesm cache stats -v` sets this one.
  flag(&root, "-v,--verbose", globals.verbose, "启用详细输出")->group("Cli");
  optional_text(&root, "-c,--config", globals.config, "配置文件路径", "CONFIG")->group("Cli");

  build_model(group("model", "模型管理"));
  build_mirror(group("mirror", "镜像源管理"));
  build_cache(group("cache", "缓存管理"));
  build_server(group("server", "服务管理"));
  build_finetune(group("finetune", "模型微调"));
  build_api_key(group("api-key", "API Key 管理"));
  build_batch(group("batch", "批处理推理"));
  build_singles();
  // Done after the build functions so that "help" is listed below the real commands. The loop
  // covers groups only; leaves have no help subcommand, just the flag.
  for (CLI::App* g : groups_) add_help_command(g);
  add_help_command(&root);
}

void Tree::build_model(CLI::App* g) {
  {
    auto* c = g->add_subcommand("list", "列出所有模型");
    auto& r = leaf<ModelCommand, ModelList>(c);
    optional_text(c, "-q,--query", r.query, "过滤关键词", "QUERY");
    text(c, "-f,--format", r.format, "输出格式 (table/json)", "FORMAT");
    name_arguments(c, "List");
  }
  {
    auto* c = g->add_subcommand("download", "下载模型");
    auto& r = leaf<ModelCommand, ModelDownload>(c);
    required_text(c, "model_id", r.model_id, "模型ID", "MODEL_ID");
    text(c, "-q,--quantization", r.quantization, "量化格式", "QUANTIZATION");
    // Takes over the short -c of the global --config inside this subcommand: after `download`, -c
    // means the mirror, and a config path needs the long form or a place before the subcommand.
    flag(c, "-c,--cn-mirror", r.cn_mirror, "使用国内镜像");
    name_arguments(c, "Download");
  }
  {
    auto* c = g->add_subcommand("load", "加载模型");
    auto& r = leaf<ModelCommand, ModelLoad>(c);
    required_text(c, "model_id", r.model_id, "模型ID", "MODEL_ID");
    optional_text(c, "-q,--quantization", r.quantization, "量化格式", "QUANTIZATION");
    name_arguments(c, "Load");
  }
  // The returned record is dropped, but the call is still needed: without the registration
  // command_of would not find `unload` and it would be answered like an incomplete group.
  leaf<ModelCommand, ModelUnload>(g->add_subcommand("unload", "卸载模型"));
  {
    auto* c = g->add_subcommand("remove", "删除模型");
    auto& r = leaf<ModelCommand, ModelRemove>(c);
    required_text(c, "model_id", r.model_id, "模型ID", "MODEL_ID");
    flag(c, "-f,--force", r.force, "强制删除");
    name_arguments(c, "Remove");
  }
  {
    auto* c = g->add_subcommand("info", "显示模型详情");
    auto& r = leaf<ModelCommand, ModelInfo>(c);
    required_text(c, "model_id", r.model_id, "模型ID", "MODEL_ID");
    name_arguments(c, "Info");
  }
  {
    auto* c = g->add_subcommand("search", "搜索模型");
    auto& r = leaf<ModelCommand, ModelSearch>(c);
    required_text(c, "query", r.query, "搜索关键词", "QUERY");
    text(c, "-s,--source", r.source, "搜索源 (hf/ms)", "SOURCE");
    name_arguments(c, "Search");
  }
}

void Tree::build_mirror(CLI::App* g) {
  leaf<MirrorCommand, MirrorList>(g->add_subcommand("list", "列出所有镜像"));
  {
    auto* c = g->add_subcommand("test", "测试镜像速度");
    auto& r = leaf<MirrorCommand, MirrorTest>(c);
    // A name without dashes is a positional argument, so this is `vesm mirror test NAME`; without
    // NAME the field stays empty.
    optional_text(c, "name", r.name, "镜像名称(不指定则测试所有)", "NAME");
    name_arguments(c, "Test");
  }
  leaf<MirrorCommand, MirrorSelect>(g->add_subcommand("select", "选择最优镜像"));
  {
    auto* c = g->add_subcommand("set", "设置首选镜像");
    auto& r = leaf<MirrorCommand, MirrorSet>(c);
    required_text(c, "name", r.name, "镜像名称", "NAME");
    name_arguments(c, "Set");
  }
}

void Tree::build_cache(CLI::App* g) {
  leaf<CacheCommand, CacheStats>(g->add_subcommand("stats", "显示缓存统计"));
  {
    auto* c = g->add_subcommand("clear", "清空缓存");
    auto& r = leaf<CacheCommand, CacheClear>(c);
    // Positional, yet not required: `vesm cache clear` alone keeps the record's "all".
    text(c, "level", r.level, "缓存层级 (l1/l2/l3/all；CLI 实际与 clear_cache 对齐)", "LEVEL");
    name_arguments(c, "Clear");
  }
  leaf<CacheCommand, CacheCleanup>(g->add_subcommand("cleanup", "清理过期缓存"));
  {
    auto* c = g->add_subcommand("set-size", "设置缓存大小");
    auto& r = leaf<CacheCommand, CacheSetSize>(c);
    // Written out because the number helpers cover only unsigned and decimal values. The check
    // must accept exactly what read_int64_arg accepts, as the callback dereferences its result
    // untested.
    c->add_option_function<std::string>(
         "max_size", [&r](const std::string& s) { r.max_size = *read_int64_arg(s); }, "最大大小(GB)")
        ->check(number_validator(NumberKind::Int64))
        ->type_name("MAX_SIZE")
        ->required();
    name_arguments(c, "SetSize");
  }
}

void Tree::build_server(CLI::App* g) {
  {
    auto* c = g->add_subcommand("start", "启动服务");
    auto& r = leaf<ServerCommand, ServerStart>(c);
    // U16 matches the 16-bit field. A port of 70000 is refused by the check; cast without it, the
    // value would wrap to 4464.
    unsigned_number(c, "-p,--port", r.port, NumberKind::U16, "端口号", "PORT");
    flag(c, "-d,--daemon", r.daemon, "后台运行");
    name_arguments(c, "Start");
  }
  leaf<ServerCommand, ServerStop>(g->add_subcommand("stop", "停止服务"));
  leaf<ServerCommand, ServerRestart>(g->add_subcommand("restart", "重启服务"));
  leaf<ServerCommand, ServerStatus>(g->add_subcommand("status", "查看服务状态"));
  {
    auto* c = g->add_subcommand("logs", "查看日志");
    auto& r = leaf<ServerCommand, ServerLogs>(c);
    unsigned_number(c, "-l,--lines", r.lines, NumberKind::Count, "日志行数", "LINES");
    flag(c, "-f,--follow", r.follow, "实时查看");
    name_arguments(c, "Logs");
  }
}

void Tree::build_finetune(CLI::App* g) {
  {
    auto* c = g->add_subcommand("create", "创建微调任务");
    auto& r = leaf<FinetuneCommand, FinetuneCreate>(c);
    required_text(c, "-m,--model", r.model, "基础模型ID", "MODEL");
    required_text(c, "-d,--data", r.data, "训练数据文件", "DATA");
    text(c, "-o,--output", r.output, "输出目录", "OUTPUT");
    unsigned_number(c, "--lora-rank", r.lora_rank, NumberKind::Count, "LoRA rank", "LORA_RANK");
    // The last argument is only the help text for the default and has to be kept equal to
    // FinetuneCreate::learning_rate.
    decimal(c, "--learning-rate", r.learning_rate, "学习率", "LEARNING_RATE", "1e-4");
    unsigned_number(c, "--batch-size", r.batch_size, NumberKind::Count, "批次大小", "BATCH_SIZE");
    unsigned_number(c, "--epochs", r.epochs, NumberKind::Count, "训练轮数", "EPOCHS");
    flag(c, "--qlora", r.qlora, "使用 QLoRA");
    optional_text(c, "-n,--name", r.name, "任务名称", "NAME");
    name_arguments(c, "Create");
  }
  {
    auto* c = g->add_subcommand("list", "列出微调任务");
    auto& r = leaf<FinetuneCommand, FinetuneList>(c);
    flag(c, "-v,--verbose", r.verbose, "显示详细信息");
    name_arguments(c, "List");
  }
  // Registers subcommands that take nothing but a task id. The tag is passed for its type alone
  // and its value is ignored; a type used here needs a task_id field and a place in
  // FinetuneCommand.
  const auto task = [&](const char* name, const char* description, const char* group_name, auto tag) {
    using T = decltype(tag);
    auto* c = g->add_subcommand(name, description);
    auto& r = leaf<FinetuneCommand, T>(c);
    required_text(c, "task_id", r.task_id, "任务ID", "TASK_ID");
    name_arguments(c, group_name);
  };
  task("status", "查看任务状态", "Status", FinetuneStatus{});
  task("cancel", "取消任务", "Cancel", FinetuneCancel{});
  task("resume", "恢复任务", "Resume", FinetuneResume{});
  {
    auto* c = g->add_subcommand("adapters", "列出适配器");
    auto& r = leaf<FinetuneCommand, FinetuneAdapters>(c);
    optional_text(c, "-m,--model", r.model, "模型ID", "MODEL");
    name_arguments(c, "Adapters");
  }
  {
    auto* c = g->add_subcommand("load-adapter", "加载适配器");
    auto& r = leaf<FinetuneCommand, FinetuneLoadAdapter>(c);
    required_text(c, "-m,--model", r.model, "模型ID", "MODEL");
    required_text(c, "adapter_path", r.adapter_path, "适配器路径", "ADAPTER_PATH");
    name_arguments(c, "LoadAdapter");
  }
  {
    auto* c = g->add_subcommand("unload-adapter", "卸载适配器");
    auto& r = leaf<FinetuneCommand, FinetuneUnloadAdapter>(c);
    required_text(c, "-m,--model", r.model, "模型ID", "MODEL");
    name_arguments(c, "UnloadAdapter");
  }
  {
    auto* c = g->add_subcommand("merge-adapter", "合并适配器");
    auto& r = leaf<FinetuneCommand, FinetuneMergeAdapter>(c);
    required_text(c, "-m,--model", r.model, "模型ID", "MODEL");
    required_text(c, "adapter_path", r.adapter_path, "适配器路径", "ADAPTER_PATH");
    required_text(c, "-o,--output", r.output, "输出路径", "OUTPUT");
    name_arguments(c, "MergeAdapter");
  }
}

void Tree::build_api_key(CLI::App* g) {
  {
    auto* c = g->add_subcommand("create", "创建 API Key");
    auto& r = leaf<ApiKeyCommand, ApiKeyCreate>(c);
    // The check is chained onto the option that required_text returns, so the name must be both
    // present and valid UTF-8 before it is stored.
    required_text(c, "-n,--name", r.name, "Key 名称", "NAME")->check(utf8_text());
    text(c, "-p,--permissions", r.permissions,
         "权限列表 (逗号分隔: inference,modelmanagement,training,cachemanagement,systemconfig,fullaccess)",
         "PERMISSIONS");
    // The clock is read when the value is checked, not when the option is registered. The upper
    // limit on the days follows from that moment.
    c->add_option_function<std::string>(
         "-e,--expires", [&r](const std::string& s) { r.expires = *read_int64_arg(s); }, "过期天数")
        ->check(CLI::Validator([](std::string& s) { return expiry_days_error(s, now_secs()); }, "", ""))
        ->type_name("EXPIRES");
    // Two checks apply here: the one from unsigned_number refuses anything that is not a 32-bit
    // number, and the one added below refuses zero.
    unsigned_number(c, "--rate-limit", r.rate_limit, NumberKind::U32, "速率限制 (请求/分钟)", "RATE_LIMIT")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
              // For a text like "abc" the reader gives nullopt, which does not equal 0, so this
              // check stays silent and leaves the message to the number check. "0" and "000" are
              // both caught here, since the value is compared and not the text.
              return read_unsigned_arg(NumberKind::U32, s) == 0u ? "the rate limit must be at least 1" : "";
            },
            "", ""));
    optional_text(c, "-m,--models", r.models, "允许的模型 (逗号分隔, 空表示全部)", "MODELS")->check(utf8_text());
    optional_text(c, "-d,--description", r.description, "描述", "DESCRIPTION")->check(utf8_text());
    name_arguments(c, "Create");
  }
  {
    auto* c = g->add_subcommand("list", "列出所有 API Keys");
    auto& r = leaf<ApiKeyCommand, ApiKeyList>(c);
    text(c, "-f,--format", r.format, "输出格式 (table/json)", "FORMAT");
    name_arguments(c, "List");
  }
  // The counterpart of the task lambda in build_finetune for commands that take only a key id: the
  // tag supplies the type, which needs a key_id field and a place in ApiKeyCommand.
  const auto by_id = [&](const char* name, const char* description, const char* group_name, auto tag) {
    using T = decltype(tag);
    auto* c = g->add_subcommand(name, description);
    auto& r = leaf<ApiKeyCommand, T>(c);
    required_text(c, "key_id", r.key_id, "Key ID", "KEY_ID");
    name_arguments(c, group_name);
  };
  by_id("revoke", "撤销 API Key", "Revoke", ApiKeyRevoke{});
  by_id("rotate", "轮换 API Key", "Rotate", ApiKeyRotate{});
  by_id("delete", "删除 API Key", "Delete", ApiKeyDelete{});
  by_id("info", "查看 API Key 详情", "Info", ApiKeyInfo{});
  {
    auto* c = g->add_subcommand("test", "测试 API Key");
    auto& r = leaf<ApiKeyCommand, ApiKeyTest>(c);
    required_text(c, "key", r.key, "API Key", "KEY");
    // Has a default in the record, so only the key itself must be given.
    text(c, "-e,--endpoint", r.endpoint, "API 端点", "ENDPOINT");
    name_arguments(c, "Test");
  }
}

void Tree::build_batch(CLI::App* g) {
  {
    auto* c = g->add_subcommand("submit", "提交批处理任务");
    auto& r = leaf<BatchCommand, BatchSubmit>(c);
    required_text(c, "-i,--input", r.input, "输入文件 (JSONL格式)", "INPUT");
    required_text(c, "-o,--output", r.output, "输出文件", "OUTPUT");
    required_text(c, "-m,--model", r.model, "模型ID", "MODEL");
    unsigned_number(c, "--batch-size", r.batch_size, NumberKind::Count, "批次大小", "BATCH_SIZE");
    unsigned_number(c, "--concurrency", r.concurrency, NumberKind::Count, "最大并发数", "CONCURRENCY");
    name_arguments(c, "Submit");
  }
  {
    auto* c = g->add_subcommand("status", "查看批处理状态");
    auto& r = leaf<BatchCommand, BatchStatus>(c);
    // Optional, unlike the id of `cancel` below: the field stays empty when no task is named.
    optional_text(c, "task_id", r.task_id, "任务ID (不指定则显示所有)", "TASK_ID");
    name_arguments(c, "Status");
  }
  {
    auto* c = g->add_subcommand("cancel", "取消批处理任务");
    auto& r = leaf<BatchCommand, BatchCancel>(c);
    required_text(c, "task_id", r.task_id, "任务ID", "TASK_ID");
    name_arguments(c, "Cancel");
  }
  leaf<BatchCommand, BatchStats>(g->add_subcommand("stats", "查看统计信息"));
}

void Tree::build_singles() {
  {
    auto* c = root.add_subcommand("status", "查看系统状态");
    auto& r = single<StatusCommand>(c);
    flag(c, "-v,--verbose", r.verbose, "显示详细信息");
    name_arguments(c, "Status");
  }
  single<TuiCommand>(root.add_subcommand("tui", "启动TUI界面"));
  {
    auto* c = root.add_subcommand("api", "OpenAI兼容API");
    // "-h" belongs to --host here; help is reached with --help only.
    c->set_help_flag("--help", "Print help");
    auto& r = single<ApiCommand>(c);
    // Has to come after the help flag was changed, because CLI11 throws when a subcommand gets an
    // option name it already uses.
    text(c, "-h,--host", r.host, "API端点", "HOST");
    unsigned_number(c, "-p,--port", r.port, NumberKind::U16, "API端口", "PORT");
    name_arguments(c, "Api");
  }
  {
    auto* c = root.add_subcommand(
        "perf-chat-load", "真实 MLX 对话压测（mlx_ipc_chat / 常驻 worker；需本机 Python 与 mlx-lm）");
    auto& r = single<PerfChatLoad>(c);
    // CLI11 looks at the environment variable only when the option is not on the command line, so
    // an explicit path wins. The value passes through the same callback in both cases.
    optional_text(c, "-p,--model-path", r.model_path,
                  "模型目录或 Hugging Face 模型 id（可省略若已设置环境变量 VESMAR_MODEL_PATH）", "MODEL_PATH")
        ->envname("VESMAR_MODEL_PATH");
    unsigned_number(c, "--concurrency", r.concurrency, NumberKind::Count, "同时 in-flight 请求上限", "CONCURRENCY");
    unsigned_number(c, "--total-requests", r.total_requests, NumberKind::Count, "计入统计的请求次数（不含预热）",
                    "TOTAL_REQUESTS");
    unsigned_number(c, "--warmup", r.warmup, NumberKind::Count, "预热次数（顺序执行）", "WARMUP");
    // U32 because the field has 32 bits; the other counts of this command are 64-bit and use
    // Count.
    unsigned_number(c, "--max-tokens", r.max_tokens, NumberKind::U32, "每轮 max_tokens", "MAX_TOKENS");
    flag(c, "--no-stream", r.no_stream, "非流式（关闭后无首 token / token 估算统计）");
    optional_text(c, "-P,--prompt", r.prompt, "用户消息正文（每条会自动附加 [seq=n]）", "PROMPT");
    flag(c, "--json", r.json, "打印 JSON 报告（含逐条 samples）");
    name_arguments(c, "PerfChatLoad");
  }
}

// "vesm model" for the model group, and so on: the names from the root down.
std::string path_before(const CLI::App* app) {
  std::vector<std::string> names;
  // Starts at the parent, so the command's own name is left out. For `list` in the model group
  // this collects "model" and "vesm", which the reversal puts in typing order; for the root the
  // result is empty.
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) names.push_back(p->get_name());
  std::reverse(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// The help of exactly this command (App::help would descend into a selected subcommand).
std::string help_of(const CLI::App* app) {
  // Adds the command's own name to the path, giving "vesm model list" for a nested command and
  // plain "vesm" for the root.
  std::string path = path_before(app);
  path += (path.empty() ? "" : " ") + app->get_name();
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// The first "Usage:" line of a command's help, to follow an error message.
std::string usage_line(const CLI::App* app) {
  // Searches the formatted help instead of building the line again, so both show the same usage.
  // Gives an empty string when no line starts with "Usage:", and argument_error then leaves that
  // part out.
  std::istringstream in(help_of(app));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Usage:")) return line;
  }
  return {};
}

// Without a filter, get_subcommands lists the subcommands met during the parse. For `vesm model
// list` the walk goes root, model, list. It also works after a failed parse and then ends at the
// last command that was recognized.
const CLI::App* deepest_selected(const CLI::App* app) {
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

// Builds the common form of an argument error: the message, the usage line of the command where
// parsing stopped, and a pointer to --help. It prints nothing itself; the caller writes the text
// out.
ParseOutcome argument_error(const std::string& message, const CLI::App* where) {
  ParseOutcome o;
  o.exit_code = kArgumentErrorStatus;
  o.err = "error: " + message + "\n\n";
  if (const auto usage = usage_line(where); !usage.empty()) o.err += usage + "\n\n";
  o.err += "For more information, try '--help'.\n";
  return o;
}

ParseOutcome run_help_command(const CLI::App* help, const std::vector<std::string>& names) {
  // Names are resolved from the command that owns this help. Both `vesm help model list` and `vesm
  // model help list` therefore end at the same command, and without names the owner's own help is
  // shown.
  const CLI::App* target = help->get_parent();
  for (const auto& name : names) {
    // With a filter, get_subcommands searches all registered subcommands, not just those selected
    // on this command line. "help" is left out, so `vesm help help` is answered as an unrecognized
    // subcommand.
    const auto found =
        target->get_subcommands([&](const CLI::App* sub) { return sub->get_name() == name && name != "help"; });
    const CLI::App* next = found.empty() ? nullptr : found.front();
    if (next == nullptr) {
      // The error refers to the level reached so far: `vesm help model foo` shows the usage line
      // of `vesm model`.
      return argument_error("unrecognized subcommand '" + name + "'", target);
    }
    target = next;
  }
  ParseOutcome o;
  o.out = help_of(target);
  return o;
}

}  // namespace

// Selected subcommands, filled records and help names all live in the local tree, so everything
// the outcome needs is copied or moved out before returning.
ParseOutcome parse_cli_args(const std::vector<std::string>& args) {
  Tree tree;
  // The vector overload of CLI11's parse takes its arguments last first; in typing order, the
  // options and their values would be read backwards.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // CLI11 reports help and version requests as exceptions too. Their types derive from
    // ParseError, so they are caught before the general handler, which would otherwise swallow
    // them.
    tree.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome o;
    // Unlike help_of, this follows the selected subcommands, so `vesm model list --help` prints
    // the help of `list`.
    o.out = tree.root.help();
    return o;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome o;
    o.out = tree.root.help("", CLI::AppFormatMode::All);
    return o;
  } catch (const CLI::CallForVersion& e) {
    ParseOutcome o;
    o.out = std::string(e.what()) + "\n";
    return o;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return ParseOutcome{};
    std::string message = e.what();
    // Compares with the wording of CLI11 itself. If the library phrased it differently, its own
    // message would be passed on unchanged.
    if (message == "A subcommand is required") {
      // An unknown first word is left over and also ends in "A subcommand is required". The
      // leftovers tell the cases apart: `vesm foo` is reported as unrecognized subcommand 'foo', a
      // bare `vesm` as a missing subcommand.
      const auto unknown = tree.root.remaining();
      message = unknown.empty() ? "a subcommand is required but one was not provided"
                                : "unrecognized subcommand '" + unknown.front() + "'";
    }
    return argument_error(message, deepest_selected(&tree.root));
  }

  const CLI::App* leaf = deepest_selected(&tree.root);
  if (leaf == &tree.root) {
    return argument_error("a subcommand is required but one was not provided", leaf);
  }
  // The lookup tables hold non-const pointers. The cast only makes the types match; the pointer is
  // compared and nothing is changed through it.
  auto* mutable_leaf = const_cast<CLI::App*>(leaf);
  // Tested before the leaves because a help command has no factory and would otherwise be taken
  // for a group without its subcommand.
  if (const auto* names = tree.help_names_of(mutable_leaf)) return run_help_command(leaf, *names);
  auto command = tree.command_of(mutable_leaf);
  if (!command) {
    // A group without its nested subcommand: its help, as an error.
    ParseOutcome o;
    o.exit_code = kArgumentErrorStatus;
    o.err = help_of(leaf);
    return o;
  }
  ParseOutcome o;
  // The global options are combined with the leaf's command only here, so their position on the
  // command line makes no difference to the result.
  o.cli = Cli{tree.globals.verbose, tree.globals.config, std::move(*command)};
  return o;
}

}  // namespace norvix::cli
