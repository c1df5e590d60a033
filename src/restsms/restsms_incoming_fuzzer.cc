// Fuzzes the push handler's body processing against the real store: whatever
// the body, the handler answers exactly once, with 200 "OK" (and then shows
// the message and logs who sent it, or, for a repeat of a stored message,
// logs the repeat and shows nothing) or 500 "wop wop" (and then logs one
// error line and shows nothing).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "logfilter/logger.h"
#include "restsms/incoming.h"
#include "restsms/store_binding.h"
#include "restsms/test_util.h"
#include "server/message.h"
#include "server/message_store.h"

namespace {

using namespace ruvo;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Recorder : restsms::HttpReplyWriter {
  void Reply(int s, std::string_view b) override {
    ++calls;
    status = s;
    body = b;
  }
  int calls = 0;
  int status = 0;
  std::string body;
};

struct Fixture {
  Fixture() {
    const char* shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    dir = base / ("restsms-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = server::OpenMessageStore((dir / "ruvo.db").string());
    Require(opened.ok());
    store = std::move(*opened);
    process = restsms::StoreProcessRaw(*store);
    log = std::make_shared<restsms::testing::CountingLog>();
    logfilter::StdFilterReset();
    logfilter::SetOutput(log);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::unique_ptr<server::MessageStore> store;
  restsms::ProcessRawFunc process;
  std::shared_ptr<restsms::testing::CountingLog> log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  int shown = 0;
  std::string shown_from;
  restsms::PushEvents pushes;
  (void)pushes.Subscribe(
      {.received = [&](const std::string& from, std::chrono::system_clock::time_point,
                       const std::string&) {
        ++shown;
        shown_from = from;
      }});
  fixture.log->Reset();

  Recorder reply;
  restsms::HandleIncoming(fixture.process, pushes, body, reply);

  Require(reply.calls == 1);
  if (reply.status == 200) {
    Require(reply.body == "OK");
    Require(fixture.log->errors() == 0);
    // A push is decoded as the handler decodes it: invalid UTF-8 repaired.
    auto decoded = server::DecodePush(body);
    Require(decoded.ok() && !server::NormalizeNumber(decoded->from).empty());
    if (fixture.log->repeated() == 1) {
      // The fuzzer runs an input more than once: a body seen before.
      Require(shown == 0 && fixture.log->received() == 0);
    } else {
      Require(shown == 1 && fixture.log->received() == 1 && fixture.log->repeated() == 0);
      Require(decoded->from == shown_from);
    }
  } else {
    Require(reply.status == 500 && reply.body == "wop wop");
    Require(shown == 0);
    Require(fixture.log->errors() == 1 && fixture.log->received() == 0 &&
            fixture.log->repeated() == 0);
  }
  return 0;
}
