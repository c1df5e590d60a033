// Implementation of test_util.h (built into the test binary only, see
// cmake/RuvoModule.cmake).
#include "server/test_util.h"

namespace ruvo::server::testing {

namespace {

class SwitchableFile : public kvstore::ForwardingFile {
 public:
  SwitchableFile(std::unique_ptr<kvstore::File> base, std::shared_ptr<FileSwitches> switches)
      : ForwardingFile(std::move(base)), switches_(std::move(switches)) {}
  Status DataSync() override {
    if (switches_->fail_syncs) return Error("fdatasync: injected failure", ErrorCode::kSystem);
    if (switches_->skip_syncs) return OkStatus();
    return base().DataSync();
  }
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
