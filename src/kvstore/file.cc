/*
 * Implements the File interface over one POSIX file descriptor, which each PosixFile owns from
 * OpenPosixFile or OpenPosixFileReadOnly until it is destroyed. Reads and writes use pread, pwrite
 * and pwritev at explicit offsets, so no shared file position is involved, and they loop until the
 * whole span is done, retrying calls that a signal interrupted. Sync, data sync and truncate
 * failures carry only the system's reason, while read, write, stat and lock failures name the
 * operation and the path. Locking is a single non-blocking flock try, and Map gives a read-only
 * shared mapping that starts at offset zero.
 */
#include "kvstore/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::kvstore {
namespace {

// Failures of sync and truncate carry only the system's reason; the engine
// puts them into its own texts ("file sync error: %s").
Error Reason(int err) { return Error(ErrnoText(err), ErrorCode::kSystem); }

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closing the descriptor also drops any flock lock held through it.
  ~PosixFile() override { ::close(fd_); }

  Result<size_t> ReadAt(std::span<std::byte> buffer, uint64_t offset) override {
    size_t done = 0;
    while (done < buffer.size()) {
      // Each retry reads at offset plus what is already done, so a short read resumes where it
      // stopped instead of overwriting the start of the buffer.
      ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError("read", path_);
      }
      // pread returns 0 only at end of file, so the result falls short only there: asking for 100
      // bytes at 40 bytes before the end returns 40.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Status WriteAt(std::span<const std::byte> data, uint64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError("write", path_);
      }
      done += static_cast<size_t>(n);
    }
    return OkStatus();
  }

  Status WriteAtV(std::span<const std::span<const std::byte>> parts, uint64_t offset) override {
    // At most 512 parts go into one pwritev. With 1200 parts the outer loop sends batches of 512,
    // 512 and 176, moving offset on by each batch's total.
    constexpr size_t kMaxParts = 512;
    std::vector<iovec> iov;
    iov.reserve(std::min(parts.size(), kMaxParts));
    size_t i = 0;
    while (i < parts.size()) {
      iov.clear();
      size_t total = 0;
      for (; i < parts.size() && iov.size() < kMaxParts; i++) {
        iov.push_back({const_cast<std::byte*>(parts[i].data()), parts[i].size()});
        total += parts[i].size();
      }
      size_t done = 0, first = 0;
      while (done < total) {
        ssize_t n = ::pwritev(fd_, iov.data() + first, static_cast<int>(iov.size() - first),
                              static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return FileError("write", path_);
        }
        done += static_cast<size_t>(n);
        // Drop the parts written, and the written start of a partial one.
        for (size_t left = static_cast<size_t>(n); left > 0 && first < iov.size();) {
          if (left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
          } else {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
            left = 0;
          }
        }
      }
      offset += total;
    }
    return OkStatus();
  }

  Status DataSync() override {
#ifndef RUVO_NO_SYNC
    // When RUVO_NO_SYNC is defined, both syncs return success without asking the system for
    // anything.
    if (::fdatasync(fd_) != 0) return Reason(errno);
#endif
    return OkStatus();
  }

  Status Sync() override {
#ifndef RUVO_NO_SYNC
    if (::fsync(fd_) != 0) return Reason(errno);
#endif
    return OkStatus();
  }

  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return Reason(errno);
    }
    return OkStatus();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FileError("stat", path_);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<bool> TryLock() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // EWOULDBLOCK means the lock is held through another open file; the try ends with false
      // instead of waiting.
      if (errno == EWOULDBLOCK) return false;
      return FileError("flock", path_);
    }
    return true;
  }

  Status Unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return FileError("flock", path_);
    return OkStatus();
  }

  Result<const std::byte*> Map(size_t size) override {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return SystemError("mmap", errno);
    // Lookups jump around the file; read-ahead would mostly fetch unused
    // pages. The hint is only advice, so its failure is ignored.
    (void)::madvise(p, size, MADV_RANDOM);
    return static_cast<const std::byte*>(p);
  }

  void Unmap(const std::byte* data, size_t size) override {
    ::munmap(const_cast<std::byte*>(data), size);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenPosixFileReadOnly(const std::string& path) {
  // Without O_CREAT a missing file makes open fail, so this path never creates a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path);
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

Result<std::unique_ptr<File>> OpenPosixFile(const std::string& path, uint32_t mode) {
  // The mode is used only when O_CREAT actually creates the file. O_CLOEXEC keeps the descriptor
  // from passing into programs started with exec.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return FileError("open", path);
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

}  // namespace ruvo::kvstore
