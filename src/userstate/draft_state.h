// The drafts that survive a restart: the unsent "Text: " of each
// conversation, kept in a small text file beside the database.
//
// One line per conversation with a draft: "KEY TEXT\n", both with '%',
// spaces, control bytes (line breaks among them) and DEL written as "%XX".
// Lines without this form are skipped, so a damaged file loses drafts,
// never the run.
//
// Pure functions apart from LoadDrafts and SaveDraftsFile, which touch only
// the given path.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::userstate {

// Conversation key -> its draft (only non-empty drafts are kept).
using Drafts = std::map<std::string, std::string, std::less<>>;

Drafts ParseDrafts(std::string_view contents);
std::string FormatDrafts(const Drafts& drafts);

// The file beside the database that keeps the drafts.
std::string DraftsPathFor(const std::string& db_path);
// The drafts in `path`; empty when the file does not exist.
Result<Drafts> LoadDrafts(const std::string& path);
// Replaces `path` atomically.
Status SaveDraftsFile(const std::string& path, const Drafts& drafts);

}  // namespace ruvo::userstate
