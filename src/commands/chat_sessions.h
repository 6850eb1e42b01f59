// The chat page's stored conversations: list, read, replace and delete. The
// messages are kept as the front end sent them and never interpreted.
//
// Functions over the store; each holds its connection lock for its whole
// database work. Failures are the store error's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/app_store.h"

namespace norvix::commands {

struct ChatSessionSave {
  std::string id;
  std::string model_id;
  std::optional<std::string> title;
  nlohmann::json messages;  // an array
};

// ChatSessionListItem records, newest `updatedAt` first.
Result<nlohmann::ordered_json, std::string> list_chat_sessions(AppStore& store);
// The session object (members in byte order of their names), or null.
Result<nlohmann::json, std::string> get_chat_session(AppStore& store, const std::string& session_id);
// Replaces the session and all of its messages in one transaction: the stored
// session is entirely the old one or entirely the new one.
Status<std::string> save_chat_session(AppStore& store, const ChatSessionSave& session, std::int64_t now);
// Deleting an id that does not exist is not an error.
Status<std::string> delete_chat_session(AppStore& store, const std::string& session_id);

}  // namespace norvix::commands
