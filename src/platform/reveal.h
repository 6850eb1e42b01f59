// Showing a file selected in the desktop's file manager.
//
// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems,
// through gdbus, else dbus-send); when neither answers, opens the parent
// folder with xdg-open and checks its exit status. Every tool runs from an
// argv vector, never a shell.
// Blocking (waits for the D-Bus tools, bounded by a deadline); safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace norvix::platform {

// Fails with "路径不存在" when the path does not exist, with the system's
// error text when no way of showing it could be started, or with xdg-open's
// exit status when it failed.
Status<std::string> reveal_in_finder(const std::filesystem::path& path);

// Opens a folder in the file manager with xdg-open (the folder as its only
// argument) and waits for it, bounded by a deadline; answers its exit status,
// or the error text when it could not be started or outlived the deadline.
Result<int, std::string> open_folder(const std::filesystem::path& dir);

// "file://" + the absolute path with every byte other than A-Z a-z 0-9 - . _ ~ /
// percent-encoded, so the URI is safe inside D-Bus and GVariant arguments.
std::string file_uri(const std::filesystem::path& path);

}  // namespace norvix::platform
