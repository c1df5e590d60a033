/*
 * Reads and atomically replaces small whole files with raw POSIX calls, turning each failed call
 * into a FileError that names the call and the path. ReadFileUpTo and ReplaceFile each own their
 * descriptor through UniqueFd, so every early return closes it, and ReplaceFile writes through
 * WriteAll, which loops until the whole buffer is out.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/fd.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo {
namespace {

// A single write may take only part of the buffer or be cut short by a signal; the loop drops what
// went out and retries on EINTR, so a partial write is never reported as a failure.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

Error FileError(std::string_view what, std::string_view path, int err) {
  const ErrorCode code = err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kSystem;
  return Error(Sprintf("%s %s: %s", what, path, ErrnoText(err)), code, Error(SystemText(err), code));
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileError("open", path);
  // Read straight into the result, sized from the file's length (one more
  // byte, so that the end is seen by the first read that returns nothing):
  // one read call for a file that does not grow meanwhile.
  struct stat st {};
  size_t room = 8192;
  // A 20000-byte file gives room 20001: the first read takes all 20000 bytes and the second finds
  // the spare byte and returns 0. When fstat reports no size, as for /proc files, room stays 8192
  // and each refill doubles the buffer up to the limit.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  std::string contents;
  size_t size = 0;
  while (size < limit) {
    if (contents.size() == size) contents.resize(std::min(limit, std::max(room, 2 * size)));
    const ssize_t n = ::read(fd.get(), contents.data() + size, contents.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  contents.resize(size);
  return contents;
}

Status ReplaceFile(const std::string& path, std::string_view contents, Durability durability) {
  const std::string temp = path + ".tmp";
  Status written = [&]() -> Status {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return FileError("open", temp);
    if (Status s = WriteAll(fd.get(), contents, temp); !s.ok()) return s;
#ifndef RUVO_NO_SYNC
    if (durability == Durability::kSynced && ::fdatasync(fd.get()) != 0)
      return FileError("sync", temp);
#endif
    return OkStatus();
  }();
  // The rename runs only after a complete write, and any failure, including the rename's own,
  // removes the temporary file so that none is left behind.
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = FileError("rename", temp);
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

}  // namespace ruvo
