// Image texts (data URLs or bare base64 payloads) turned into the image parts
// of a worker chat message. Pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include "inference/ipc_messages.h"

namespace norvix {

// One part of kind "image" per usable entry, in order. Entries are trimmed;
// blank ones are skipped. "data:HEADER,PAYLOAD" (split at the first comma)
// gives the MIME type HEADER up to its first ";" and the payload; a "data:"
// entry without a comma is skipped; any other entry is the payload itself,
// typed "image/jpeg". Never fails.
std::vector<IpcFilePart> image_data_url_parts(const std::vector<std::string>& entries);

}  // namespace norvix
