// What is known of each conversation without reading its records: the
// entry the conversation list shows and, once its records have been walked,
// how they lie in the bucket. It is kept in a file beside the database so
// that start-up and opening a long conversation read a few pages instead of
// the whole history.
//
// The file is a cache. A missing or damaged one reads as empty, and every
// entry is checked against the bucket before it is used (see
// MessageStore::ConversationHeads and MessageStore::RowLayout), so the
// worst an outdated file costs is the reading it was meant to spare. The
// list entries it holds (RememberedHeads) may be shown before that check,
// as long as the check follows and what it finds replaces them.
//
// Pure functions apart from LoadIndex and SaveIndex; a ConversationIndex is a
// plain value, owned by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "common/error.h"

namespace ruvo::server {

// What the conversation list needs of one conversation, read from the ends
// of its bucket only.
struct ConversationHead {
  std::string key;     // the bucket's name
  std::string from;    // the From of its first stored record
  int64_t newest = 0;  // the ReceivedStamp of its last stored record
  uint64_t sequence =
      0;  // the bucket's sequence then: its records had keys up to RecordKey(sequence)

  bool operator==(const ConversationHead&) const = default;
};

struct ConversationShape {
  // The bucket as it was when the list entry below was read: its root page
  // and its sequence. A conversation bucket gets a new root page with every
  // commit that adds to it, and its sequence grows, so an unchanged pair
  // means unchanged records. A bucket kept inline (root 0) is cheap to read
  // and is read again at every check; it is here for RememberedHeads.
  uint64_t root = 0;
  uint64_t sequence = 0;
  std::string from;    // the `from` of its first stored record
  int64_t newest = 0;  // the received_stamp of its last stored record

  // What a walk over the records found, as of the bucket's root page and
  // sequence when it ended (rows_root, rows_sequence): whether the records
  // lie under the consecutive keys RecordKey(first) ..
  // RecordKey(first + count - 1), every value a record and the stamps never
  // falling. Then row r of the conversation, ordered by stamp, is the record
  // under RecordKey(first + r), and rows can be read where they lie. Records
  // stored after the walk are walked when the layout is next asked for.
  bool rows_by_key = false;
  uint64_t first = 0;
  uint64_t count = 0;
  int64_t last_stamp = 0;  // the stamp of row count - 1
  uint64_t rows_root = 0;
  uint64_t rows_sequence = 0;

  bool operator==(const ConversationShape&) const = default;
};

// Conversation key -> what is known of it.
struct ConversationIndex {
  std::map<std::string, ConversationShape, std::less<>> conversations;
  bool changed = false;  // since it was loaded or saved
  // Whether `conversations` lists every conversation the store held when it
  // was last checked: true once read from a file or brought up to date by
  // ConversationHeads, false for an index that never was.
  bool complete = false;
};

// The list entries of every conversation in `index`, in key order, as they
// were when it was last checked against the store; none when the index is
// not complete or holds an entry whose list entry was never read.
std::optional<std::vector<ConversationHead>> RememberedHeads(const ConversationIndex& index);

// "<db_path>.index".
std::string IndexPathFor(const std::string& db_path);

// The file's bytes: a header line, the entries in key order, a checksum.
std::string EncodeIndex(const ConversationIndex& index);
// The entries of EncodeIndex's bytes; fails ("index: ...") on anything
// else, including a checksum that does not match.
Result<ConversationIndex> DecodeIndex(std::string_view bytes);

// The index kept at `path`; empty when the file is missing, unreadable or
// damaged.
ConversationIndex LoadIndex(const std::string& path);
// Writes the index to `path` (mode 0600) through a temporary file renamed
// over it, so a reader never sees half a file, without waiting for the disk
// (a file torn by a crash fails its checksum and reads as empty); clears
// `changed`.
Status SaveIndex(const std::string& path, ConversationIndex& index);

}  // namespace ruvo::server
