// Helpers shared by the server module's tests: a temporary directory and a
// file layer that can skip syncs or fail them on demand.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "kvstore/file.h"

namespace ruvo::server::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Switches shared by every file that SwitchableOpener opened.
struct FileSwitches {
  std::atomic<bool> skip_syncs{false};  // make syncs no-ops (fast window tests)
  std::atomic<bool> fail_syncs{false};  // make data syncs fail (a failing commit)
};

// A file opener over the real file system that obeys `switches`.
kvstore::FileOpener SwitchableOpener(std::shared_ptr<FileSwitches> switches);

}  // namespace ruvo::server::testing
