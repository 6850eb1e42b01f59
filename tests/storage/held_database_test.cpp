// The store while another program holds the database: a write waits for it
// without holding the store's connection, so the store's other callers are
// not queued behind that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;

APIKey plain_key(const std::string& id) {
  APIKey k;
  k.key_id = id;
  k.key_hash = hash_api_key("sk-" + id);
  k.name = id;
  k.permissions = {KeyPermission::Inference};
  k.created_at = 1;
  return k;
}

TEST(StoreHeldDatabase, CallersDoNotQueueBehindAWriteWaitingForTheDatabase) {
  TempDir dir;
  auto store = *open_app_store(dir.path());
  ASSERT_TRUE(store->set_models_library_root("/models").ok());
  ASSERT_TRUE(store->upsert_api_key(plain_key("a")).ok());
  HeldDatabase held(dir.path());
  std::atomic<bool> write_ended = false;
  std::thread writer([&] {
    auto written = store->upsert_api_key(plain_key("b"));
    // Refused as before once its own wait is over: busy, in SQLite's words.
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Timeout);
    EXPECT_NE(written.error().message().find("database is locked"), std::string::npos) << written.error().message();
    write_ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the write is waiting for the database
  struct Call {
    const char* name;
    std::function<bool()> answers_right;
  };
  const Call calls[] = {
      {"models library root", [&] { return store->get_models_library_root() == "/models"; }},
      {"api keys", [&] { return store->load_api_keys().ok() && store->load_api_keys()->size() == 1; }},
      {"one api key", [&] { return store->load_api_key("a").ok(); }},
      {"usage analytics", [&] { return store->load_usage_analytics().ok(); }},
      {"data version", [&] { return store->data_version().ok(); }},
      {"listen settings", [&] { return store->load_openai_local_server_listen().ok(); }},
      {"model family", [&] { return store->get_model_family("org/Qwen2-0.5B") == "qwen"; }},
  };
  for (const Call& call : calls) {
    EXPECT_TRUE(call.answers_right()) << call.name;
    EXPECT_FALSE(write_ended) << call.name << " waited for the write that waits for the database";
  }
  writer.join();
  held.release();
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM api_keys WHERE key_id = 'b'"), 0);
  EXPECT_TRUE(store->upsert_api_key(plain_key("b")).ok());
}

}  // namespace
}  // namespace norvix
