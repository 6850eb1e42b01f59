/*
 * Runs the unload, delete, import and list commands through a ModelCommandContext that sits on a
 * temporary models library and a fake engine host. A test lays out folders, loads or registers
 * ids, runs a command and then compares the reply with what the engine manager holds and with the
 * id lists the context's sink recorded. Folders must exist before a load or registration, because
 * both need the path. The last test puts the local server's own sink in place of the recording
 * one.
 */
#include <gtest/gtest.h>

#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;

TEST(UnloadModelTest, NothingOneOrEverything) {
  test::ModelLibraryFixture f;
  auto reply = unload_model(f.ctx, std::nullopt);
  EXPECT_EQ(reply.dump(), R"({"message":"没有已加载的模型","model_id":null,"status":"NotLoaded","success":true})");

  ASSERT_TRUE(f.ctx.engines->register_engine("b", f.mlx_folder("b"), true).ok());
  ASSERT_TRUE(f.ctx.engines->register_engine("a", f.mlx_folder("a"), true).ok());
  // The count follows the id that was asked for, not what was registered: an unknown id still
  // reports 1, while "a" and "b" stay loaded for the next step.
  reply = unload_model(f.ctx, "never-loaded");
  EXPECT_EQ(reply["message"], "已卸载 1 个模型");
  EXPECT_EQ(reply["model_id"], "never-loaded");

  // An empty id means the same as no id: unload everything. The ids come back sorted, "a,b",
  // although "b" was registered first.
  reply = unload_model(f.ctx, "");
  EXPECT_EQ(reply["message"], "已卸载 2 个模型");
  EXPECT_EQ(reply["model_id"], "a,b");
  EXPECT_TRUE(f.ctx.engines->loaded_model_ids().empty());
  EXPECT_EQ(f.served.back(), std::vector<std::string>{});
}

TEST(DeleteModelTest, DeletesOnlyInsideTheLibrary) {
  test::ModelLibraryFixture f;
  const std::string path = f.mlx_folder("tiny");
  // Loaded first, so that the delete has an engine to unregister as well as files to remove.
  ASSERT_TRUE(load_model(f.ctx, "org/tiny", "en").ok());
  ASSERT_TRUE(delete_model(f.ctx, "org/tiny").ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(f.ctx.engines->is_model_loaded("org/tiny"));
  EXPECT_EQ(f.served.back(), std::vector<std::string>{});  // the served list follows a delete too

  // A link inside the library to a folder outside it: the canonical path decides.
  const auto outside = f.dir / "outside";
  test::write_file(outside / "config.json", "{}");
  test::write_file(outside / "model.safetensors", "w");
  fs::create_directory_symlink(outside, f.root / "org__linked");
  auto refused = delete_model(f.ctx, "org/linked");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::invalid_argument("仅允许删除 Norvix 下载目录内的模型文件或目录"));
  EXPECT_TRUE(fs::exists(outside / "model.safetensors"));

  auto missing = delete_model(f.ctx, "org/nothing");
  EXPECT_EQ(missing.error(), AppError::not_found("未找到模型: org/nothing"));
}

TEST(DeleteModelTest, VanishedFilesAreNotFoundAndStayLoaded) {
  test::ModelLibraryFixture f;
  // This path is never created and also lies outside the library root. The not-found answer below
  // therefore shows that existence is checked before the place.
  const std::string stale = (f.dir / "gone.gguf").string();
  f.model_list = [&]() -> Result<std::vector<ModelMetadata>> {
    ModelMetadata m;
    m.id = "org/gone";
    m.local_path = stale;
    return std::vector<ModelMetadata>{m};
  };
  // Registration refuses a missing path, so the engine is bound to a real folder while the list
  // names the vanished file.
  ASSERT_TRUE(f.ctx.engines->register_engine("org/gone", f.mlx_folder("x"), true).ok());
  auto r = delete_model(f.ctx, "org/gone");
  EXPECT_EQ(r.error(), AppError::not_found("模型路径不存在或已移动: " + stale));
  EXPECT_TRUE(f.ctx.engines->is_model_loaded("org/gone"));

  // The library root itself is not a deletable model.
  test::write_file(f.root / "config.json", "{}");
  // The id is the root folder's own name. Its config.json makes the root look like a model folder,
  // and the answer is a refusal, not "not found".
  r = delete_model(f.ctx, "models");
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
  EXPECT_TRUE(fs::exists(f.root / "config.json"));
}

TEST(ImportLocalModelTest, DescribesTheFileOnly) {
  test::TempDir dir;
  auto m = import_local_model(dir.path().string());
  EXPECT_FALSE(m.file_valid);
  EXPECT_EQ(m.file_validation_error, "路径不存在或不是普通文件");
  // Ten bytes with a correct magic: the size check is what fails. The capability still comes out
  // as vision, from "llava" in the name.
  test::write_file(dir / "tiny-llava.gguf", "GGUF123456");
  m = import_local_model((dir / "tiny-llava.gguf").string());
  EXPECT_EQ(m.size_bytes, 10u);
  EXPECT_EQ(m.file_validation_error, "文件过小，可能尚未下载完成或已损坏");
  EXPECT_EQ(m.capability, ModelCapability::VisionChat);
  EXPECT_TRUE(m.id.starts_with("imported-"));
  EXPECT_EQ(m.tags, std::vector<std::string>{"imported"});
  EXPECT_EQ(m.max_context_length, 4096u);
}

TEST(ModelListCommandsTest, LoadedModelsShowAsLoadedWithTheirMemory) {
  test::ModelLibraryFixture f;
  f.host->slack_mib = 24;
  f.host->default_weight_mib = 1000;
  f.mlx_folder("tiny");
  f.model_list = [&]() -> Result<std::vector<ModelMetadata>> {
    auto list = scan_local_model_dirs(f.ctx.sources().library);
    // Indexing the scan's first entry needs the folder made above; without it the list would be
    // empty.
    list[0].size_bytes = 100;
    ModelMetadata other;
    other.id = "org/other";
    other.size_bytes = 50;
    list.push_back(other);
    return list;
  };
  ASSERT_TRUE(load_model(f.ctx, "org/tiny", "en").ok());

  auto with = get_models_with_instances(f.ctx);
  ASSERT_TRUE(with.ok());
  ASSERT_EQ(with->instances.size(), 2u);
  EXPECT_EQ(with->instances[0].status, "Loaded");
  // 1000 MiB of weights plus 24 MiB of slack. The totals below add sizes over both models (100 +
  // 50) but memory for the loaded one alone.
  EXPECT_EQ(with->instances[0].memory_usage_mb, 1024.0);
  EXPECT_TRUE(with->instances[0].last_used);
  EXPECT_EQ(with->instances[1].status, "NotLoaded");
  const auto j = models_with_instances_to_json(*with);
  EXPECT_TRUE(j["instances"][1]["memory_usage_mb"].is_null());

  EXPECT_EQ(model_stats_to_json(get_model_stats(f.ctx)).dump(),
            R"({"total_models":2,"loaded_models":1,"total_size_bytes":150,"total_memory_usage_mb":1024.0})");
  EXPECT_EQ(get_loaded_model_ids(*f.ctx.engines), std::vector<std::string>{"org/tiny"});
  EXPECT_EQ(get_local_models(f.ctx).size(), 1u);
  EXPECT_TRUE(get_model_detail(f.ctx, "org/tiny"));
  // Ids are matched exactly: a leading blank is not trimmed away.
  EXPECT_FALSE(get_model_detail(f.ctx, " org/tiny"));
}

}  // namespace
}  // namespace norvix

#include "server/local_server_control.h"

namespace norvix {
namespace {

TEST(ServedModelsTest, LoadAndUnloadReplaceTheLocalServersList) {
  test::ModelLibraryFixture f;
  auto local = std::make_shared<LocalServerState>(nullptr, nullptr, ServerStarter{});
  f.ctx.served_models = served_models_sink(local);
  // Seeded so that a sink that appended to the list, instead of replacing it, would leave "stale"
  // behind and fail the next check.
  local->served_model_ids()->replace({"stale"});
  f.mlx_folder("tiny");
  ASSERT_TRUE(load_model(f.ctx, "org/tiny", "en").ok());
  EXPECT_EQ(local->served_model_ids()->read(), std::vector<std::string>{"org/tiny"});
  unload_model(f.ctx, std::nullopt);
  EXPECT_TRUE(local->served_model_ids()->read().empty());
}

}  // namespace
}  // namespace norvix
