// The conversation that was on show when ruvo last ended, kept in a small
// file beside the database so that the next start shows it again.
//
// The file holds the conversation key and a line break; anything longer than
// a key can be, or holding a control byte, reads as no conversation.
//
// Touch only the given path; thread-safe.
#pragma once

#include <string>

#include "common/error.h"

namespace ruvo::userstate {

// The file beside the database that keeps the conversation on show.
std::string ShownPathFor(const std::string& db_path);
// The key kept in `path`; "" when the file does not exist or holds none.
Result<std::string> LoadShown(const std::string& path);
// Replaces `path` atomically with `key`.
Status SaveShown(const std::string& path, const std::string& key);

}  // namespace ruvo::userstate
