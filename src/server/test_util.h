// Helpers shared by the server module's tests: a file layer that can skip
// syncs or fail them on demand (and the shared temporary directory).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvstore/file.h"
#include "server/message_store.h"
#include "tests/support/temp_dir.h"

namespace ruvo::server::testing {

using ::ruvo::testing::TempDir;

// A fixture with a store opened on "ruvo.db" in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenMessageStore(dir_.File("ruvo.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }

  TempDir dir_;
  std::unique_ptr<MessageStore> store_;
};

// Switches shared by every file that SwitchableOpener opened.
struct FileSwitches {
  std::atomic<bool> skip_syncs{false};  // make syncs no-ops (fast window tests)
  std::atomic<bool> fail_syncs{false};  // make data syncs fail (a failing commit)
  // While set, every data sync waits (a disk that has stalled); held_syncs
  // counts the syncs waiting.
  std::atomic<bool> hold_syncs{false};
  std::atomic<int> held_syncs{0};
};

// A file opener over the real file system that obeys `switches`.
kvstore::FileOpener SwitchableOpener(const std::shared_ptr<FileSwitches>& switches);

}  // namespace ruvo::server::testing
