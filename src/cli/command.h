// The parsed `vesm` command line: global options plus one command value.
//
// Every top-level command is one variant alternative; a group command holds
// its own variant of nested subcommands. Fields carry the defaults the
// parser applies, so a value built in a test reads like a parsed one.
// Plain value types; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace norvix::cli {

// --- model ---
struct ModelList {
  std::optional<std::string> query;
  // The parser lets any text through: the help names table and json, but no check is attached to
  // the option.
  std::string format = "table";
};
struct ModelDownload {
  std::string model_id;
  std::string quantization = "q4_k_m";
  bool cn_mirror = false;
};
struct ModelLoad {
  std::string model_id;
  // Stays empty when the option is absent, unlike in ModelDownload, where the default q4_k_m
  // remains.
  std::optional<std::string> quantization;
};
// A command without arguments is an empty struct; the variant alternative alone says what was
// asked for.
struct ModelUnload {};
struct ModelRemove {
  std::string model_id;
  bool force = false;
};
struct ModelInfo {
  std::string model_id;
};
struct ModelSearch {
  std::string query;
  std::string source = "ms";
};
using ModelCommand =
    std::variant<ModelList, ModelDownload, ModelLoad, ModelUnload, ModelRemove, ModelInfo, ModelSearch>;

// --- mirror ---
struct MirrorList {};
struct MirrorTest {
  std::optional<std::string> name;
};
struct MirrorSelect {};
struct MirrorSet {
  std::string name;
};
using MirrorCommand = std::variant<MirrorList, MirrorTest, MirrorSelect, MirrorSet>;

// --- cache ---
struct CacheStats {};
struct CacheClear {
  std::string level = "all";
};
struct CacheCleanup {};
struct CacheSetSize {
  // In GB, by the help text. Never negative after a parse, because read_int64_arg refuses a
  // leading "-". The 0 is only a start value, as the argument is required.
  std::int64_t max_size = 0;
};
using CacheCommand = std::variant<CacheStats, CacheClear, CacheCleanup, CacheSetSize>;

// --- server ---
struct ServerStart {
  // The port the desktop page and the local server default to.
  std::uint16_t port = 1234;
  bool daemon = false;
};
struct ServerStop {};
struct ServerRestart {};
struct ServerStatus {};
struct ServerLogs {
  // No lower bound is checked while parsing, so 0 can reach the handler.
  std::uint64_t lines = 100;
  bool follow = false;
};
using ServerCommand = std::variant<ServerStart, ServerStop, ServerRestart, ServerStatus, ServerLogs>;

// --- finetune ---
struct FinetuneCreate {
  std::string model;
  std::string data;
  std::string output = "./output";
  std::uint64_t lora_rank = 8;
  // The help shows this default from a separate text, "1e-4", in Tree::build_finetune; the two
  // must be changed together.
  double learning_rate = 1e-4;
  std::uint64_t batch_size = 4;
  std::uint64_t epochs = 3;
  bool qlora = false;
  std::optional<std::string> name;
};
struct FinetuneList {
  bool verbose = false;
};
struct FinetuneStatus {
  // The field name is shared with cancel and resume: one generic lambda in the parser binds
  // task_id for all three types.
  std::string task_id;
};
struct FinetuneCancel {
  std::string task_id;
};
struct FinetuneResume {
  std::string task_id;
};
struct FinetuneAdapters {
  std::optional<std::string> model;
};
struct FinetuneLoadAdapter {
  std::string model;
  std::string adapter_path;
};
struct FinetuneUnloadAdapter {
  std::string model;
};
struct FinetuneMergeAdapter {
  std::string model;
  std::string adapter_path;
  std::string output;
};
using FinetuneCommand =
    std::variant<FinetuneCreate, FinetuneList, FinetuneStatus, FinetuneCancel, FinetuneResume, FinetuneAdapters,
                 FinetuneLoadAdapter, FinetuneUnloadAdapter, FinetuneMergeAdapter>;

// --- api-key ---
struct ApiKeyCreate {
  std::string name;
  // One comma-separated text as typed; the parser neither splits it nor checks the names.
  std::string permissions = "inference";
  // Days from now, empty when the option is absent. expiry_days_error has made sure that now +
  // days * 86400 fits in a signed 64-bit second count.
  std::optional<std::int64_t> expires;
  // The parser refuses 0, so a parsed value lies between 1 and 4294967295.
  std::uint32_t rate_limit = 100;
  std::optional<std::string> models;
  std::optional<std::string> description;
};
struct ApiKeyList {
  std::string format = "table";
};
struct ApiKeyRevoke {
  std::string key_id;
};
struct ApiKeyRotate {
  std::string key_id;
};
struct ApiKeyDelete {
  std::string key_id;
};
struct ApiKeyInfo {
  std::string key_id;
};
struct ApiKeyTest {
  std::string key;
  // Uses the default port of ApiCommand, not the 1234 of ServerStart.
  std::string endpoint = "http://localhost:8080";
};
using ApiKeyCommand =
    std::variant<ApiKeyCreate, ApiKeyList, ApiKeyRevoke, ApiKeyRotate, ApiKeyDelete, ApiKeyInfo, ApiKeyTest>;

// --- batch ---
struct BatchSubmit {
  std::string input;
  std::string output;
  std::string model;
  std::uint64_t batch_size = 8;
  std::uint64_t concurrency = 4;
};
struct BatchStatus {
  std::optional<std::string> task_id;
};
struct BatchCancel {
  std::string task_id;
};
struct BatchStats {};
using BatchCommand = std::variant<BatchSubmit, BatchStatus, BatchCancel, BatchStats>;

// --- single commands ---
struct StatusCommand {
  // Set by a -v that follows `status`; a -v before it goes to Cli::verbose instead.
  bool verbose = false;
};
struct TuiCommand {};
struct ApiCommand {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
};
struct PerfChatLoad {
  // Can also be filled from the environment variable VESMAR_MODEL_PATH when the option is absent.
  std::optional<std::string> model_path;
  std::uint64_t concurrency = 4;
  std::uint64_t total_requests = 12;
  std::uint64_t warmup = 2;
  std::uint32_t max_tokens = 64;
  bool no_stream = false;
  std::optional<std::string> prompt;
  bool json = false;
};

// In the order of the help listing.
using Command = std::variant<ModelCommand, MirrorCommand, CacheCommand, ServerCommand, FinetuneCommand,
                             ApiKeyCommand, BatchCommand, StatusCommand, TuiCommand, ApiCommand, PerfChatLoad>;

// A default-built value already holds a command, ModelList, because a variant starts with its
// first alternative. So `command` alone cannot show that nothing was parsed.
struct Cli {
  bool verbose = false;
  std::optional<std::string> config;
  Command command;
};

}  // namespace norvix::cli
