// Searching every conversation of a database, and the messages still in
// its outbox, for a query (see query.h), newest first.
//
// The search reads the index kept beside the database (index_file.h),
// bringing it up to date first, so that its cost is one pass over the
// folded texts rather than over the records, and it reports what the store
// held then. Where the index cannot be kept (a folder that cannot be
// written), the records are read instead.
//
//   search::SearchRequest request;
//   request.query = search::ParseQuery("\"see you\" friday");
//   auto found = search::SearchMessages(store, db_path, request, {},
//       [](std::span<const search::Found> batch) { ...; return true; });
//
// Thread safety: SearchMessages may run on several threads at once (they
// take turns on the index file); the store is thread-safe. AsyncSearch is
// used from one thread (see below).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "search/query.h"
#include "server/message.h"
#include "server/message_store.h"

namespace ruvo::search {

// A message that the caller holds outside the store (one waiting in the
// outbox), searched along with the stored ones.
struct PendingMessage {
  std::string number;
  std::string text;
  int64_t millis = 0;  // when it was written
};

// What a conversation is known by besides its key.
struct ConversationName {
  std::string name;  // the contact's name; "" when none is known
  std::string e164;  // the number in E.164 form; "" when it has none
};

// The digits a term must have to be looked for in numbers.
inline constexpr size_t kNumberTermDigits = 7;

// The terms of `query` that the texts of the conversation `key`, known as
// `known`, must still hold: those found neither in the contact's name nor
// (a number term, see SearchRequest::known_as) in its key or E.164 form.
// Every term when none is found there; none when all are.
Query TermsLeftForTexts(const Query& query, std::string_view key, const ConversationName& known);

struct SearchRequest {
  Query query;
  // Only the conversations of these numbers (each normalised to its
  // conversation key); every conversation when empty.
  std::vector<std::string> numbers;
  std::vector<PendingMessage> pending;
  // What else the conversation `key` is known by; absent: nothing but its
  // texts is searched. A term found in the contact's name, or a number
  // term (kNumberTermDigits digits or more, perhaps after a "+") found in
  // the key or the E.164 form, counts as found in every message of the
  // conversation, so "alice" finds all of Alice's messages and "alice cafe"
  // those of hers that hold "cafe"; a shorter run of digits (a year, a
  // code) is looked for in the texts only. Called on the searching thread,
  // once per conversation; `with_e164` is false when no term is a number
  // term, so that the E.164 form need not be worked out.
  std::function<ConversationName(std::string_view key, bool with_e164)> known_as;
};

// One message found.
struct Found {
  std::string conversation;  // the conversation key (bucket name)
  // Its record, `from` the number as the record holds it (as typed for a
  // pending message).
  uint64_t seq = 0;  // its record's sequence number; 0 for a pending message
  server::MessageRecord record;
  bool pending = false;
};

// Receives the found messages a batch at a time, newest first (by received
// stamp; equal stamps by conversation key, then by sequence, descending);
// returns false to stop. Never called while a transaction is open.
using FoundSink = std::function<bool(std::span<const Found> batch)>;

// The error of a search that a newer one (or its caller) stopped:
// "search cancelled".
Error Cancelled();

// Messages per batch handed to the sink.
inline constexpr size_t kFoundBatch = 512;

// Runs the search; returns how many messages were handed to `found`. Fails
// with the store's or the index file's error, or Cancelled() when `stop`
// was requested.
Result<uint64_t> SearchMessages(server::MessageStore& store, const std::string& db_path,
                                const SearchRequest& request, const std::stop_token& stop,
                                const FoundSink& found);

}  // namespace ruvo::search
