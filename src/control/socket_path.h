// Where the running interface's control socket lives: one socket per
// database file, in a directory only its user can enter.
//
// Pure functions of the environment and the file system; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::control {

// $XDG_RUNTIME_DIR/ruvo when XDG_RUNTIME_DIR is set and not empty, else
// /tmp/ruvo-<uid>.
std::string SocketDirectory();

// The socket of the database at `db_path` inside `dir`: 16 hex digits of the
// FNV-1a hash of the database's absolute path (its directory resolved, so
// that every spelling of one file names one socket), then ".sock". Fails
// when the database's directory cannot be resolved.
Result<std::string> SocketPathFor(const std::string& dir, const std::string& db_path);

// The 64-bit FNV-1a hash of `bytes`.
uint64_t Fnv1a64(std::string_view bytes);

// Makes `dir` (one level, mode 0700) when missing and checks that it is a
// directory (not a link) owned by this user with no access for others;
// a directory of ours with a wider mode is narrowed to 0700. Errors name the
// directory: "control socket directory %s: ...".
Status PrepareSocketDirectory(const std::string& dir);

}  // namespace ruvo::control
