// The conversations the contact list shows: one per person-number, in
// list order, with the one on show and whom a send goes to, the unread
// counts and the unsent drafts. This is the one place that state lives; the
// list widget shows it (an Observer repeats every change of the order and
// the labels), the message table is given a copy of the conversation on
// show.
//
// One entry per person-number: numbers that are one number under the
// configured region (the same E.164 form) share an entry, whichever buckets
// of the store their records are in ("+447700900123" and "07700900123" with
// region GB; "+15551234567" and "5551234567", which share one bucket
// anyway). The entry key is PersonKeyOf the number; the buckets behind an
// entry stay as they are, and showing the entry shows the records of all of
// them merged in time order. A conversation's `with` is the number its
// entry stands for: the number that made it (the earliest stored record's,
// or the pushed or typed one) while one bucket is behind it, and the E.164
// form, which reaches the person whatever the spelling and wherever the
// phone is, once several are; the recipient is the number chosen for the
// conversation on show (a typed spelling is kept as typed).
//
// Not thread-safe: it belongs to the interface's event-loop task.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gui/conversation.h"
#include "gui/ports.h"
#include "phone_numbers/phone_numbers.h"
#include "server/message_store.h"
#include "userstate/draft_state.h"
#include "userstate/unread_state.h"

namespace ruvo::gui {

// The key of the list entry of `number`: the store's conversation key of the
// number's E.164 form read for the region, or of the number as written when
// it has none (a short code, a sender name). Under the default region this
// is the store's key of every ten-digit and "+1" spelling, so the counts,
// drafts and conversation on show kept by name of that key still match.
std::string PersonKeyOf(const phone_numbers::NumberReader& numbers, std::string_view number);

class ConversationList {
 public:
  // Told of every change of the entries, after it is made.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Every entry is gone.
    virtual void EntriesCleared() = 0;
    // A new entry at the end of the list.
    virtual void EntryAdded(int index) = 0;
    // The entry at `from` now stands at `to`; those between shift by one.
    virtual void EntryMoved(int from, int to) = 0;
    // The entry's label changed (its unread count).
    virtual void EntryChanged(int index) = 0;
  };

  struct Options {
    // New and newly written-to conversations go to the top.
    bool recent_first = false;
    // Entries count the messages received since they were last shown.
    bool count_unread = false;
    // Where the counts are kept between runs; "" in memory only.
    std::string unread_path;
    // Where the drafts are kept between runs; "" in memory only.
    std::string drafts_path;
    // A background service keeps the counts: they arrive by SetUnread, and
    // are neither counted nor saved here.
    bool counts_from_service = false;
    // How numbers are read: which spellings are one person's number.
    phone_numbers::NumberReader numbers;
  };

  ConversationList(Options options, Observer& observer);

  // Reads the counts and the drafts kept by the last run (errors are
  // logged; what could not be read starts empty).
  void LoadKept();

  // How the list reads numbers.
  const phone_numbers::NumberReader& numbers() const { return options_.numbers; }
  // The entry key of a number (PersonKeyOf for the list's region).
  std::string KeyOf(std::string_view number) const;
  // The entry key of the store's conversation `bucket`; the bucket itself
  // when no entry holds it.
  std::string KeyOfBucket(std::string_view bucket) const;
  // The store's conversation keys of the buckets behind the entry `key`, in
  // the order met (each key is also a number whose bucket it names); what
  // deleting the entry deletes.
  std::vector<std::string> BucketKeys(std::string_view key) const;

  // ---- The entries.
  int size() const { return static_cast<int>(order_.size()); }
  bool empty() const { return order_.empty(); }
  const std::string& KeyAt(int index) const { return order_[static_cast<size_t>(index)]; }
  // -1 when no entry has the key.
  int IndexOf(std::string_view key) const;
  // nullptr when there is no such conversation.
  const Conversation* Find(std::string_view key) const;
  const ConversationMap& conversations() const { return conversations_; }

  // Replaces every entry with the conversations of `heads` (in key order),
  // one entry per person-number in the order of its first head, their lines
  // read from `store` when first used; `exact` when the heads were read from
  // the store just now (counts of conversations that are gone are then
  // dropped). Nothing is on show afterwards.
  void Load(std::vector<server::ConversationHead> heads, ConversationStore& store, bool exact);
  // No entries, nothing on show (the counts and drafts stay).
  void Clear();
  // The heads of the last Load.
  const std::vector<server::ConversationHead>& loaded_heads() const { return loaded_heads_; }

  // The key of `number`'s conversation, made (with an entry) when there is
  // none yet.
  std::string Open(const std::string& number);
  // Appends a line to `number`'s conversation (made when new); with
  // recent_first its entry goes to the top. Returns the key.
  std::string Append(const std::string& number, ConversationLine line);
  // Gives every conversation its lines still in the outbox (key -> lines);
  // lines of a key with no conversation are dropped (Open it first).
  void SetOutboxLines(std::map<std::string, std::vector<OutboxLine>, std::less<>> by_key);
  void MoveToTop(std::string_view key);

  // ---- The conversation on show.
  // Makes `key`'s conversation the one on show with `recipient` as the
  // number a send goes to. Its unread count stays until MarkRead.
  void Select(const std::string& key, const std::string& recipient);
  // The conversation has been read: its unread count (kept here) goes.
  void MarkRead(const std::string& key);
  // A deleted conversation: its draft and its unread count go too (call
  // once its entry is gone).
  void Forget(const std::string& key);
  // Nothing on show.
  void Deselect();
  const std::string& current_key() const { return current_key_; }
  const std::string& recipient() const { return recipient_; }
  // The conversation on show with `with` set to the recipient; an empty
  // one when none is.
  Conversation Current() const;

  // ---- Unread counts.
  int unread(std::string_view key) const;
  const userstate::UnreadCounts& unread_counts() const { return unread_; }
  // A message arrived for a conversation not on show.
  void CountReceived(const std::string& key);
  // The count as the service keeps it.
  void SetUnread(const std::string& key, int count);

  // ---- Drafts: the unsent text of each conversation; the one of the
  // conversation on show lives in the text field, so it is passed in.
  // Keeps `in_field` as the draft of the conversation whose draft the field
  // held, and returns the draft of `key`, which the field holds from now;
  // nullopt when the field holds `key`'s draft already.
  std::optional<std::string> SwitchDraft(const std::string& key, const std::string& in_field);
  // The draft of the conversation on show has been sent.
  void DropDraft() { drafts_.erase(draft_key_); }
  // Keeps `in_field` and writes every draft to the file.
  void SaveDrafts(const std::string& in_field);

 private:
  void AddEntry(const std::string& key);
  // Notes that `number`'s bucket is behind the entry `key`; true when that
  // makes the entry one of several buckets.
  bool AddBucket(const std::string& key, std::string_view number);
  // The number an entry of several spellings stands for: its E.164 form.
  std::string SpellingOfSeveral(const std::string& number) const;
  // Another spelling's bucket has joined the entry `key`: it is labelled
  // with the E.164 form from now on.
  void Joined(const std::string& key, const std::string& number);
  // Moves counts and drafts kept under a bucket key of a merged entry to
  // the entry's key (kept by a run that showed the buckets apart).
  void FoldKeptState();
  void SaveUnread();

  const Options options_;
  Observer& observer_;

  ConversationMap conversations_;
  std::vector<std::string> order_;  // conversation keys in list order
  std::vector<server::ConversationHead> loaded_heads_;
  // Entry key -> the keys of the buckets behind it.
  std::map<std::string, std::vector<std::string>, std::less<>> buckets_;
  // Bucket key -> entry key.
  std::unordered_map<std::string, std::string> entry_of_bucket_;
  // Number -> entry key: reading a number for its region is the costly part
  // of a load, and the same numbers come with every load and push.
  mutable std::unordered_map<std::string, std::string> key_cache_;
  std::string current_key_;
  std::string recipient_;

  userstate::UnreadCounts unread_;
  bool unread_save_failed_ = false;  // reported once per run

  userstate::Drafts drafts_;
  std::string draft_key_;  // whose draft the field holds
  bool drafts_save_failed_ = false;
};

}  // namespace ruvo::gui
