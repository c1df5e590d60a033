// What the interface needs from the message store, the send client and the
// outbox, as small interfaces, so that tests can put a fake phone or a
// failing store behind the screens, and so that a screen attached to a
// background service reaches the service's store and outbox over the
// control socket. MessageStoreConversations, ClientSender and LocalOutbox
// adapt the real ones in this process.
//
// Thread safety: the interface calls the store's methods and SendMessage on
// its event-loop task only. The adapters are as thread-safe as what they
// wrap (both are).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gui/conversation.h"
#include "logfilter/log.h"
#include "outbox/outbox.h"
#include "restsms/phone_client.h"
#include "server/message.h"
#include "server/message_store.h"

namespace ruvo::gui {

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // The names of all top-level buckets, in ascending byte order.
  virtual std::vector<std::string> GetConversations() = 0;
  // The records of one bucket ordered by received_stamp; empty when the
  // bucket holds no message records.
  virtual std::vector<server::MessageRecord> GetConversation(std::string_view key) = 0;
  // Stores one message in the conversation of `number`.
  virtual Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                               std::chrono::system_clock::time_point at) = 0;
  // Removes the conversation of `number` with all its messages. A store that
  // cannot says so.
  virtual Status DeleteConversation(std::string_view number) {
    (void)number;
    return Error("deleting a conversation is not possible here");
  }

  // The conversations the list shows (buckets with at least one record), in
  // ascending key order, each with the number that labels it and the stamp
  // that orders it. This one reads every conversation whole (the label is
  // the earliest record's `from`, the stamp the newest); a store that can
  // read only the ends of its buckets overrides it.
  virtual std::vector<server::ConversationHead> GetConversationHeads() {
    std::vector<server::ConversationHead> heads;
    for (const std::string& name : GetConversations()) {
      std::vector<server::MessageRecord> records = GetConversation(name);
      if (records.empty()) continue;  // the log bucket, or a conversation without records
      heads.push_back({name, std::move(records.front().from), records.back().received_stamp, 0});
    }
    return heads;
  }
  // The list as it was when the store last looked (kept from an earlier
  // run), to show before GetConversationHeads has read it: possibly out of
  // date, so GetConversationHeads follows and what it gives replaces it.
  // None when nothing is kept; then the list waits for GetConversationHeads.
  virtual std::optional<std::vector<server::ConversationHead>> RememberedHeads() {
    return std::nullopt;
  }
  // The records of a listed conversation that were stored when its head was
  // read, ordered as GetConversation orders them.
  virtual std::vector<server::MessageRecord> GetConversationUpTo(std::string_view key, uint64_t) {
    return GetConversation(key);
  }
  // The stored lines of a listed conversation: those stored when its head
  // was read. This one reads them all into memory; a store that can read
  // rows where they lie overrides it.
  virtual std::shared_ptr<const StoredLines> OpenStoredLines(const server::ConversationHead& head) {
    std::vector<ConversationLine> lines;
    for (const server::MessageRecord& record : GetConversationUpTo(head.key, head.sequence)) {
      lines.push_back(LineOf(record));
    }
    return std::make_shared<LinesInMemory>(std::move(lines));
  }
};

// The lines of a listed conversation, opened in `store` when first used.
inline TextList LazyTexts(ConversationStore& store, const server::ConversationHead& head) {
  return TextList(TextList::Loader([&store, head] { return store.OpenStoredLines(head); }));
}

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Sends one SMS through the phone; blocks until the phone answered.
  virtual Status SendMessageTries(std::string_view number, std::string_view text, int tries) = 0;
};

// The message store as the interface reads it. What it learns of each
// conversation's layout is kept in the conversation index at `index_path`
// ("" keeps it in memory only), so that the next start and the next opening
// of a long conversation read only what they show.
class MessageStoreConversations : public ConversationStore {
 public:
  explicit MessageStoreConversations(server::MessageStore& store, std::string index_path = "");
  std::vector<std::string> GetConversations() override { return store_.GetConversations(); }
  // Also reports what the walk skipped, on the log and so on the status
  // line: "Error: conversation KEY: N damaged records skipped", or the error
  // of a damaged page that ended the walk. The log bucket's lines are not
  // records, so nothing is reported for it.
  std::vector<server::MessageRecord> GetConversation(std::string_view key) override {
    return Reported(key, store_.ReadConversation(key));
  }
  // Reads only the ends of each bucket that changed since the index saw it;
  // the label is the first stored record's `from` and the stamp the last
  // stored record's.
  std::vector<server::ConversationHead> GetConversationHeads() override;
  // Brings the index up to date with the store's list and saves it.
  void UpdateIndex();
  // The list entries the index kept from the last check.
  std::optional<std::vector<server::ConversationHead>> RememberedHeads() override {
    return server::RememberedHeads(index_);
  }
  std::vector<server::MessageRecord> GetConversationUpTo(std::string_view key,
                                                         uint64_t sequence) override {
    return Reported(key, store_.ReadConversation(key, sequence));
  }
  // Rows read where they lie when the conversation's records are in stamp
  // order under consecutive keys (as the program stores them); otherwise
  // all of them, into memory.
  std::shared_ptr<const StoredLines> OpenStoredLines(const server::ConversationHead& head) override;
  Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                       std::chrono::system_clock::time_point at) override {
    return store_.RecordMessage(sent, number, text, at);
  }
  Status DeleteConversation(std::string_view number) override { return store_.Delete(number); }

 private:
  static std::vector<server::MessageRecord> Reported(std::string_view key,
                                                     server::ConversationRead read);
  void SaveIndex();

  server::MessageStore& store_;
  std::string index_path_;
  server::ConversationIndex index_;
  bool index_save_failed_ = false;         // reported once
  std::set<std::string> reported_damage_;  // each damaged piece of the list is reported once
};

// The outbox the interface puts typed messages into, and whose changes it
// shows. Any thread.
class OutboxPort {
 public:
  virtual ~OutboxPort() = default;
  virtual Result<uint64_t> Add(const std::string& number, const std::string& text) = 0;
  virtual Status RetryNow(uint64_t id) = 0;
  virtual Status Discard(uint64_t id) = 0;
  virtual Status Keep(uint64_t id) = 0;
  virtual std::vector<outbox::Entry> Snapshot() const = 0;
  // Subscribers are called on any thread and must not block.
  virtual int Subscribe(outbox::Subscriber subscriber) = 0;
  virtual void Unsubscribe(int token) = 0;
};

// The outbox of this process.
class LocalOutbox : public OutboxPort {
 public:
  explicit LocalOutbox(outbox::Outbox& box) : box_(box) {}
  Result<uint64_t> Add(const std::string& number, const std::string& text) override {
    return box_.Add(number, text);
  }
  Status RetryNow(uint64_t id) override { return box_.RetryNow(id); }
  Status Discard(uint64_t id) override { return box_.Discard(id); }
  Status Keep(uint64_t id) override { return box_.Keep(id); }
  std::vector<outbox::Entry> Snapshot() const override { return box_.Snapshot(); }
  int Subscribe(outbox::Subscriber subscriber) override {
    return box_.Subscribe(std::move(subscriber));
  }
  void Unsubscribe(int token) override { box_.Unsubscribe(token); }

 private:
  outbox::Outbox& box_;
};

// What a screen attached to a background service tells the service, which
// keeps the unread counts and raises the notifications for every screen.
// Event-loop task; must not block for long.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // The conversation on show ("" for none) and whether the terminal window
  // has the focus; told again whenever either changes.
  virtual void Showing(const std::string& key, bool focus) = 0;
  // The screen has read the conversation `key` (its table or "Text: " took
  // the focus, or it stayed on show long enough); the service clears its
  // count on every screen and says so.
  virtual void MarkRead(const std::string& key) = 0;
};

class ClientSender : public MessageSender {
 public:
  explicit ClientSender(restsms::PhoneClient& client) : client_(client) {}
  Status SendMessageTries(std::string_view number, std::string_view text, int tries) override {
    return client_.SendMessageTries(number, text, tries);
  }

 private:
  restsms::PhoneClient& client_;
};

}  // namespace ruvo::gui
