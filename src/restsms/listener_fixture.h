// The fixture of the tests that push to the receive endpoint over real
// loopback connections.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "logfilter/logger.h"
#include "restsms/http_server.h"
#include "restsms/incoming.h"
#include "restsms/phone_client.h"
#include "restsms/store_binding.h"
#include "restsms/test_util.h"
#include "server/message_store.h"
#include "tests/support/temp_dir.h"

namespace ruvo::restsms::testing {

// A store in a temporary directory, a client and the receive endpoint on
// loopback. StartListener may be called again to start afresh with other
// options.
class ListenerTest : public ::testing::Test {
 protected:
  // With `count_log`, the program's log goes to log_ until TearDown.
  void StartListener(HttpServerOptions options, bool count_log = false) {
    StopListener();
    if (count_log && !log_) {
      log_ = std::make_shared<CountingLog>();
      logfilter::StdFilterReset();
      previous_log_ = logfilter::SetOutput(log_);
    }
    dir_ = std::make_unique<::ruvo::testing::TempDir>();
    auto opened = server::OpenMessageStore(dir_->File("ruvo.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
    client_ = MakePhoneClient("", "");
    auto started =
        StartIncoming("127.0.0.1:0", StoreProcessRaw(*store_), pushes_, std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    listener_ = std::move(*started);
    port_ = listener_->port();
  }

  void TearDown() override {
    StopListener();
    if (log_) logfilter::SetOutput(previous_log_);
  }

  int port() const { return port_; }

  std::unique_ptr<::ruvo::testing::TempDir> dir_;
  std::shared_ptr<CountingLog> log_;
  std::unique_ptr<server::MessageStore> store_;
  std::unique_ptr<PhoneClient> client_;
  // What the listener tells of each push; subscribe before pushing.
  PushEvents pushes_;
  std::unique_ptr<HttpServer> listener_;
  int port_ = 0;

 private:
  void StopListener() {
    if (listener_) listener_->Stop();
    listener_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    client_.reset();
    dir_.reset();
  }

  std::shared_ptr<Writer> previous_log_;
};

}  // namespace ruvo::restsms::testing
