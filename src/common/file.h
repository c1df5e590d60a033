// Small whole-file reads and writes for the program's side files (unread
// counts, the conversation index): a bounded read and an atomic replace.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo {

// "WHAT PATH: Reason" for the failed system call `what` on `path`, with
// ErrorCode::kSystem (ErrorCode::kNotFound when `err` is ENOENT). It wraps
// the reason alone in the program's own wording ("permission denied"), with
// the same code, for callers that word the failure their own way.
Error FileError(std::string_view what, std::string_view path, int err = errno);

// The contents of `path`, at most `limit` bytes of it. A failure is the
// FileError of the call that failed, "open" or "read" (so a missing file is
// ErrorCode::kNotFound).
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit);

// Whether ReplaceFile waits for the new contents to reach the disk before
// the rename. A cache that checks what it reads can skip the wait: after a
// crash it finds the old file, the new one or a damaged one it rebuilds.
enum class Durability { kSynced, kCache };

// Replaces `path` with `contents` (mode 0600 when created): written to
// "PATH.tmp", synced (unless kCache), then renamed over `path`, so a reader
// sees the old or the new file, never a mixture.
Status ReplaceFile(const std::string& path, std::string_view contents,
                   Durability durability = Durability::kSynced);

}  // namespace ruvo
