// The file layer under the database engine: positioned reads and writes, data
// and full syncs, truncation, the advisory lock and the read-only shared
// mapping. The engine does all its I/O through this interface so that tests
// can fail chosen calls or lose unsynced writes.
//
// Thread safety: the engine calls a File from one thread at a time, except
// that Map'ed memory is read from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace ruvo::kvstore {

class File {
 public:
  virtual ~File() = default;

  // Reads up to buffer.size() bytes at `offset`; returns the number read, less
  // than asked only at the end of the file.
  virtual Result<size_t> ReadAt(std::span<std::byte> buffer, uint64_t offset) = 0;
  // Writes all of `data` at `offset`.
  virtual Status WriteAt(std::span<const std::byte> data, uint64_t offset) = 0;
  // Writes `parts` one after another from `offset`. The default writes them
  // one by one with WriteAt; the real file gathers them into few calls.
  virtual Status WriteAtV(std::span<const std::span<const std::byte>> parts, uint64_t offset) {
    for (const auto& part : parts) {
      if (Status s = WriteAt(part, offset); !s.ok()) return s;
      offset += part.size();
    }
    return OkStatus();
  }
  // fdatasync
  virtual Status DataSync() = 0;
  // fsync
  virtual Status Sync() = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
  // One non-blocking try for the exclusive lock: true when taken, false when
  // another holder has it.
  virtual Result<bool> TryLock() = 0;
  virtual Status Unlock() = 0;
  // Maps the first `size` bytes read-only and shared; bytes beyond the end of
  // the file must not be touched. Unmap releases a mapping Map returned.
  virtual Result<const std::byte*> Map(size_t size) = 0;
  virtual void Unmap(const std::byte* data, size_t size) = 0;
};

// Opens (creating with `mode` when missing) the file at `path` for reading and
// writing.
using FileOpener =
    std::function<Result<std::unique_ptr<File>>(const std::string& path, uint32_t mode)>;

// The real file system.
Result<std::unique_ptr<File>> OpenPosixFile(const std::string& path, uint32_t mode);
// An existing file of the real file system, for reading only: a missing file
// is an error ("open PATH: No such file or directory"), never created.
Result<std::unique_ptr<File>> OpenPosixFileReadOnly(const std::string& path);

// A File that forwards every call to another; tests derive from it to
// intercept the calls they care about.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> base) : base_(std::move(base)) {}
  Result<size_t> ReadAt(std::span<std::byte> buffer, uint64_t offset) override {
    return base_->ReadAt(buffer, offset);
  }
  Status WriteAt(std::span<const std::byte> data, uint64_t offset) override {
    return base_->WriteAt(data, offset);
  }
  Status DataSync() override { return base_->DataSync(); }
  Status Sync() override { return base_->Sync(); }
  Status Truncate(uint64_t size) override { return base_->Truncate(size); }
  Result<uint64_t> Size() override { return base_->Size(); }
  Result<bool> TryLock() override { return base_->TryLock(); }
  Status Unlock() override { return base_->Unlock(); }
  Result<const std::byte*> Map(size_t size) override { return base_->Map(size); }
  void Unmap(const std::byte* data, size_t size) override { base_->Unmap(data, size); }

 protected:
  File& base() { return *base_; }

 private:
  std::unique_ptr<File> base_;
};

}  // namespace ruvo::kvstore
