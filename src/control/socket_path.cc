/*
 * Picks the per-user directory for control sockets, names each socket after a hash of a database's
 * absolute path, and makes sure the directory exists with owner-only access. SocketPathFor
 * resolves only the database's directory, so the database file need not exist yet; it does not
 * create `dir`, which PrepareSocketDirectory does.
 */
#include "control/socket_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::control {

std::string SocketDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/ruvo";
  // Keyed by the effective uid, so each user of one machine gets a separate directory.
  return Sprintf("/tmp/ruvo-%d", static_cast<int64_t>(::geteuid()));
}

// 64-bit FNV-1a: start from the offset basis, then for each byte XOR it in and multiply by the
// prime; bytes are read unsigned so high bytes do not sign-extend.
uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

Result<std::string> SocketPathFor(const std::string& dir, const std::string& db_path) {
  // Only the parent is resolved: "db/x.db" resolves "db" and keeps "x.db", "x.db" resolves ".",
  // and "/x.db" resolves "/".
  const size_t slash = db_path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : db_path.substr(0, slash));
  const std::string base = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return Error(Sprintf("realpath %s: %s", parent, ErrnoText(errno)), ErrorCode::kSystem);
  }
  std::string absolute = resolved;
  // Keeps a root parent from producing "//x.db".
  if (absolute != "/") absolute += "/";
  absolute += base;
  // 16 hex digits, ".sock" and the terminator take 22 bytes of the 32.
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.sock",
                static_cast<unsigned long long>(Fnv1a64(absolute)));
  return dir + "/" + name;
}

Status PrepareSocketDirectory(const std::string& dir) {
  const auto fail = [&](std::string_view why) {
    return Error(Sprintf("control socket directory %s: %s", dir, why));
  };
  // An existing path is not an error here; it is still checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrnoText(errno));
  struct stat st {};
  // lstat, not stat, so a symbolic link at the path is reported as "not a directory" instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // Runs only after the owner check, so another user's directory is never chmod-ed.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(ErrnoText(errno));
  }
  return OkStatus();
}

}  // namespace ruvo::control
