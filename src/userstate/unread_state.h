// The unread counts that survive a restart, kept in a small text file of
// their own beside the database (the database itself holds only the
// conversations and the log).
//
// The file holds one line per conversation with unread messages:
// "COUNT KEY\n", COUNT a positive decimal number, KEY the conversation key
// with '%', spaces, control bytes and DEL written as "%XX". Lines that do not
// have this form are skipped, so a damaged file loses counts, never the run.
//
// Pure functions apart from LoadUnreadCounts and SaveUnreadCounts, which
// touch only the given path; safe from any thread on distinct paths.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::userstate {

// Conversation key -> messages received since the conversation was last
// shown (only positive counts are kept).
using UnreadCounts = std::map<std::string, int, std::less<>>;

// The most a count can be; larger numbers in a file are cut to it.
inline constexpr int kMaxUnreadCount = 1'000'000;

UnreadCounts ParseUnreadCounts(std::string_view contents);
std::string FormatUnreadCounts(const UnreadCounts& counts);

// The counts in `path`; empty when the file does not exist.
// The file beside the database that keeps the unread counts.
std::string UnreadPathFor(const std::string& db_path);

Result<UnreadCounts> LoadUnreadCounts(const std::string& path);
// Replaces `path` atomically: a temporary file beside it, written and
// synced, then renamed over it.
Status SaveUnreadCounts(const std::string& path, const UnreadCounts& counts);

}  // namespace ruvo::userstate
