// Implementation of test_util.h (built into the test binary only, see
// cmake/RuvoModule.cmake).
#include "server/test_util.h"

#include <chrono>
#include <thread>

namespace ruvo::server::testing {

namespace {

// Passes every call through to the real file except the two syncs, which read the shared switches
// each time, so a test can flip them while files are open.
class SwitchableFile : public kvstore::ForwardingFile {
 public:
  SwitchableFile(std::unique_ptr<kvstore::File> base, std::shared_ptr<FileSwitches> switches)
      : ForwardingFile(std::move(base)), switches_(std::move(switches)) {}
  Status DataSync() override {
    if (switches_->hold_syncs) {
      // held_syncs counts this sync while it waits (polling each millisecond), so a test can wait
      // for a stalled sync before releasing it.
      ++switches_->held_syncs;
      while (switches_->hold_syncs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --switches_->held_syncs;
    }
    // Checked after a hold ends, so a released sync obeys the switches as they stand then; failing
    // takes precedence over skipping.
    if (switches_->fail_syncs) return Error("fdatasync: injected failure", ErrorCode::kSystem);
    if (switches_->skip_syncs) return OkStatus();
    return base().DataSync();
  }
  // Only skip_syncs applies here: holding and failing affect data syncs alone.
  Status Sync() override {
    if (switches_->skip_syncs) return OkStatus();
    return base().Sync();
  }

 private:
  std::shared_ptr<FileSwitches> switches_;
};

}  // namespace

kvstore::FileOpener SwitchableOpener(const std::shared_ptr<FileSwitches>& switches) {
  return
      [switches](const std::string& path, uint32_t mode) -> Result<std::unique_ptr<kvstore::File>> {
        auto file = kvstore::OpenPosixFile(path, mode);
        if (!file.ok()) return file.error();
        return std::unique_ptr<kvstore::File>(
            std::make_unique<SwitchableFile>(std::move(*file), switches));
      };
}

}  // namespace ruvo::server::testing
