// What the interface needs from the message store and the send client, as
// two small interfaces, so that tests can put a fake phone or a failing store
// behind the screens. ServerStore and ClientSender adapt the real ones.
//
// Thread safety: the interface calls the store's methods and SendMessage on
// its event-loop task only;
// SetReceiveMessage is called once, while the interface is built. The
// adapters are as thread-safe as what they wrap (both are).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gui/conversation.h"
#include "logfilter/log.h"
#include "restsms/client.h"
#include "server/message.h"
#include "server/server.h"

namespace ruvo::gui {

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // The names of all top-level buckets, in ascending byte order.
  virtual std::vector<std::string> GetConversations() = 0;
  // The records of one bucket ordered by ReceivedStamp; empty when the
  // bucket holds no message records.
  virtual std::vector<server::message> GetConversation(std::string_view key) = 0;
  // Stores one message in the conversation of `number`.
  virtual Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                               std::chrono::system_clock::time_point at) = 0;

  // The conversations the list shows (buckets with at least one record), in
  // ascending key order, each with the number that labels it and the stamp
  // that orders it. This one reads every conversation whole (the label is
  // the earliest record's From, the stamp the newest); a store that can
  // read only the ends of its buckets overrides it.
  virtual std::vector<server::ConversationHead> GetConversationHeads() {
    std::vector<server::ConversationHead> heads;
    for (const std::string& name : GetConversations()) {
      std::vector<server::message> records = GetConversation(name);
      if (records.empty()) continue;  // the log bucket, or a conversation without records
      heads.push_back({name, std::move(records.front().From), records.back().ReceivedStamp, 0});
    }
    return heads;
  }
  // The records of a listed conversation that were stored when its head was
  // read, ordered as GetConversation orders them.
  virtual std::vector<server::message> GetConversationUpTo(std::string_view key, uint64_t) {
    return GetConversation(key);
  }
};

// The lines of a listed conversation, read from `store` when first used.
inline TextList LazyTexts(ConversationStore& store, const server::ConversationHead& head) {
  return TextList([&store, key = head.key, sequence = head.sequence] {
    std::vector<server::message> records = store.GetConversationUpTo(key, sequence);
    std::vector<text> lines;
    lines.reserve(records.size());
    for (server::message& record : records) {
      lines.push_back(text{record.Sent,
                           server::ClockFromTime(server::TimeFromMillis(record.ReceivedStamp)),
                           std::move(record.Text)});
    }
    return lines;
  });
}

class MessageSender {
 public:
  // (sender number, time of receipt, text); may run on several threads.
  using ReceiveFunc = restsms::client::ReceiveFunc;

  virtual ~MessageSender() = default;
  // Sends one SMS through the phone; blocks until the phone answered.
  virtual Status sendMessageTries(std::string_view number, std::string_view text, int tries) = 0;
  // Installs the callback for pushed messages.
  virtual void SetReceiveMessage(ReceiveFunc callback) = 0;
};

class ServerStore : public ConversationStore {
 public:
  explicit ServerStore(server::server& store) : store_(store) {}
  std::vector<std::string> GetConversations() override { return store_.GetConversations(); }
  // Also reports what the walk skipped, on the log and so on the status
  // line: "Error: conversation KEY: N damaged records skipped", or the error
  // of a damaged page that ended the walk. The log bucket's lines are not
  // records, so nothing is reported for it.
  std::vector<server::message> GetConversation(std::string_view key) override {
    return Reported(key, store_.ReadConversation(key));
  }
  // Reads only the ends of each bucket; the label is the first stored
  // record's From and the stamp the last stored record's.
  std::vector<server::ConversationHead> GetConversationHeads() override {
    return store_.ConversationHeads();
  }
  std::vector<server::message> GetConversationUpTo(std::string_view key, uint64_t sequence) override {
    return Reported(key, store_.ReadConversation(key, sequence));
  }
  Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                       std::chrono::system_clock::time_point at) override {
    return store_.RecordMessage(sent, number, text, at);
  }

 private:
  static std::vector<server::message> Reported(std::string_view key, server::ConversationRead read) {
    if (key != server::kLogBucket) {
      if (read.damaged > 0) {
        logfilter::Log("Error: conversation %s: %d damaged records skipped", key, read.damaged);
      }
      if (!read.walk.ok()) {
        logfilter::Log("Error: conversation %s: %s", key, read.walk.error().message());
      }
    }
    return std::move(read.records);
  }

  server::server& store_;
};

class ClientSender : public MessageSender {
 public:
  explicit ClientSender(restsms::client& client) : client_(client) {}
  Status sendMessageTries(std::string_view number, std::string_view text, int tries) override {
    return client_.sendMessageTries(number, text, tries);
  }
  void SetReceiveMessage(ReceiveFunc callback) override {
    client_.SetReceiveMessage(std::move(callback));
  }

 private:
  restsms::client& client_;
};

}  // namespace ruvo::gui
