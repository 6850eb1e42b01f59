// The live system status and the folder chooser of the onboarding wizard.

#include "commands/adapter_support.h"
#include "storage/models_library.h"
#include "system/system_status_command.h"

namespace norvix::commands {

namespace {

// One sample over its window; it blocks this pool job, not the lane.
Reply get_system_status_command(const CommandContext& ctx) {
  auto status = get_system_status();
  if (!status) return fail(ctx.spec, status.error());
  return succeed(system_status_to_json(*status));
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
