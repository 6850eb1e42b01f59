// The live system status and the folder chooser of the onboarding wizard.

#include "commands/adapter_support.h"
#include "storage/models_library.h"
#include "system/system_status.h"

namespace norvix::commands {

namespace {

// One sample over its window; it blocks this pool job, not the lane. A
// failed sample answers Internal with its text.
Reply get_system_status_command(const CommandContext& ctx) {
  try {
    return succeed(system_status_to_json(sample_system_status()));
  } catch (const std::exception& e) {
    return fail(ctx.spec, AppError::internal(e.what()));
  }
}

// Waits for the window's chooser without holding the job's thread.
Reply pick_models_library_folder_command(const CommandContext& ctx) {
  if (!ctx.app.pick_folder) {
    return succeed(pick_models_library_folder([](std::string_view) { return std::optional<std::string>(); }));
  }
  Responder respond = ctx.defer();
  ctx.app.pick_folder(std::string(kPickModelsLibraryTitle), [respond](std::optional<std::string> chosen) {
    respond(succeed(pick_models_library_folder([&chosen](std::string_view) { return chosen; })));
  });
  return deferred();
}

constexpr CommandBinding kBindings[] = {
    {"get_system_status", &get_system_status_command},
    {"pick_models_library_folder", &pick_models_library_folder_command},
};

}  // namespace

std::span<const CommandBinding> status_commands() { return kBindings; }

}  // namespace norvix::commands
