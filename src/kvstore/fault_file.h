// Test file layers: one that records calls and fails a chosen one, and one
// that simulates a crash by keeping only what was synced.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/file.h"

namespace ruvo::kvstore::testing {

enum class Call { kWrite, kDataSync, kSync, kTruncate };

// Shared between a test and the files its opener hands out.
struct FaultPlan {
  bool armed = false;
  Call fail_call = Call::kWrite;
  int fail_at = -1;  // the n-th call of that kind after arming fails
  int seen[4] = {0, 0, 0, 0};
  std::vector<std::string> log;  // every call, e.g. "write 0 16384", "datasync"
};

class FaultFile : public ForwardingFile {
 public:
  FaultFile(std::unique_ptr<File> base, std::shared_ptr<FaultPlan> plan)
      : ForwardingFile(std::move(base)), plan_(std::move(plan)) {}

  Status WriteAt(std::span<const std::byte> data, uint64_t offset) override {
    plan_->log.push_back("write " + std::to_string(offset) + " " + std::to_string(data.size()));
    if (Fails(Call::kWrite)) return Error("injected write failure");
    return ForwardingFile::WriteAt(data, offset);
  }
  Status DataSync() override {
    plan_->log.push_back("datasync");
    if (Fails(Call::kDataSync)) return Error("injected fdatasync failure");
    return ForwardingFile::DataSync();
  }
  Status Sync() override {
    plan_->log.push_back("fsync");
    if (Fails(Call::kSync)) return Error("injected fsync failure");
    return ForwardingFile::Sync();
  }
  Status Truncate(uint64_t size) override {
    plan_->log.push_back("truncate " + std::to_string(size));
    if (Fails(Call::kTruncate)) return Error("injected truncate failure");
    return ForwardingFile::Truncate(size);
  }

 private:
  bool Fails(Call c) {
    if (!plan_->armed) return false;
    int n = plan_->seen[static_cast<int>(c)]++;
    return c == plan_->fail_call && n == plan_->fail_at;
  }
  std::shared_ptr<FaultPlan> plan_;
};

inline FileOpener FaultOpener(const std::shared_ptr<FaultPlan>& plan) {
  return [plan](const std::string& path, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto base = OpenPosixFile(path, mode);
    if (!base.ok()) return base.error();
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(*base), plan));
  };
}

// Simulated power loss: the file's durable image holds only what a sync
// covered. The crash happens at the n-th write or sync after arming; that
// write lands only in part (torn), and every later call fails.
struct CrashPlan {
  bool armed = false;
  int crash_at = -1;  // index among writes and syncs after arming
  int calls = 0;
  bool crashed = false;
  std::vector<std::byte> durable;
  struct Pending {
    uint64_t offset;
    std::vector<std::byte> data;
  };
  std::vector<Pending> unsynced;
  Pending torn;  // the start of the write that was cut short (tests use 4 KiB pages)

  static void Apply(std::vector<std::byte>* image, const Pending& w) {
    if (image->size() < w.offset + w.data.size()) image->resize(w.offset + w.data.size());
    std::memcpy(image->data() + w.offset, w.data.data(), w.data.size());
  }
  // The file as the disk may hold it after the crash.
  std::vector<std::byte> Image(bool keep_unsynced, bool keep_torn) const {
    std::vector<std::byte> image = durable;
    if (keep_unsynced) {
      for (const Pending& w : unsynced) Apply(&image, w);
    }
    if (keep_torn && !torn.data.empty()) Apply(&image, torn);
    return image;
  }
};

class CrashFile : public ForwardingFile {
 public:
  CrashFile(std::unique_ptr<File> base, std::shared_ptr<CrashPlan> plan)
      : ForwardingFile(std::move(base)), plan_(std::move(plan)) {}

  Status WriteAt(std::span<const std::byte> data, uint64_t offset) override {
    if (plan_->crashed) return Error("crashed");
    if (Crashes()) {
      // Half a data page, or a meta page cut inside its 64 meta bytes.
      size_t keep = offset < size_t{2} * 4096 ? 40 : data.size() / 2;
      plan_->torn = {
          offset, std::vector<std::byte>(data.begin(), data.begin() + static_cast<ptrdiff_t>(keep))};
      return Error("crashed");
    }
    plan_->unsynced.push_back({offset, std::vector<std::byte>(data.begin(), data.end())});
    return ForwardingFile::WriteAt(data, offset);
  }
  Status DataSync() override {
    return SyncCall([this] { return ForwardingFile::DataSync(); });
  }
  Status Sync() override {
    return SyncCall([this] { return ForwardingFile::Sync(); });
  }
  Status Truncate(uint64_t size) override {
    if (plan_->crashed) return Error("crashed");
    // Size changes are taken as durable at once; a larger file only adds zeros.
    plan_->durable.resize(size);
    return ForwardingFile::Truncate(size);
  }

 private:
  bool Crashes() {
    if (!plan_->armed) return false;
    if (plan_->calls++ == plan_->crash_at) plan_->crashed = true;
    return plan_->crashed;
  }
  template <typename F>
  Status SyncCall(F f) {
    if (plan_->crashed) return Error("crashed");
    if (Crashes()) return Error("crashed");
    Status s = f();
    for (const auto& w : plan_->unsynced) CrashPlan::Apply(&plan_->durable, w);
    plan_->unsynced.clear();
    return s;
  }
  std::shared_ptr<CrashPlan> plan_;
};

inline FileOpener CrashOpener(const std::shared_ptr<CrashPlan>& plan) {
  return [plan](const std::string& path, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto base = OpenPosixFile(path, mode);
    if (!base.ok()) return base.error();
    return std::unique_ptr<File>(std::make_unique<CrashFile>(std::move(*base), plan));
  };
}

}  // namespace ruvo::kvstore::testing
