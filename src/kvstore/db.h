// The embedded database engine: one file holding a copy-on-write B+tree of
// fixed-size pages, with nested buckets, a sequence counter per bucket, a free
// list and two alternating meta pages (the byte layout is in format.h).
//
// Usage:
//   kvstore::Options options;
//   options.mode = 0700;
//   options.timeout = std::chrono::seconds(1);
//   auto db = kvstore::DB::Open(path, options);
//   if (!db.ok()) return db.error();
//   Status s = (*db)->Update([&](kvstore::Tx& tx) -> Status {
//     auto bucket = tx.CreateBucketIfNotExists("LOG");
//     if (!bucket.ok()) return bucket.error();
//     auto seq = (*bucket)->NextSequence();
//     if (!seq.ok()) return seq.error();
//     return (*bucket)->Put(key, value);
//   });
//
// Thread safety: a DB may be used from any number of threads. Read-write
// transactions run one at a time (Begin(true) waits for the running one to
// end); read-only transactions run beside it, each on the snapshot of the
// latest commit at its begin. A Tx, its Buckets and Cursors belong to the
// thread that began the Tx and must not be shared. Growing the mapping never
// waits for readers (each keeps the mapping it began on until it ends), so a
// thread that holds a read-only transaction may begin another one, or a
// read-write one, while a writer grows the file. Close waits for every
// transaction to end.
//
// Lifetimes: every std::string_view handed out for a key or a value points into
// the file mapping or into memory owned by the transaction. It stays valid only
// until the transaction ends (Commit, Rollback or destruction of the Tx). Bucket
// pointers are owned by their Tx and stay valid until the Tx object is
// destroyed; after the transaction ended, every call on them fails with
// "tx closed". A Tx object rolls itself back when destroyed uncommitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvstore/file.h"

namespace ruvo::kvstore {

// Error texts. Errors returned by the engine carry exactly these texts; the
// ones of a damaged file also carry ErrorCode::kCorrupt, "timeout" carries
// kTimeout and "bucket not found" kNotFound.
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kErrInvalid = "invalid database";
inline constexpr std::string_view kErrVersionMismatch = "version mismatch";
inline constexpr std::string_view kErrChecksum = "checksum error";
inline constexpr std::string_view kErrFileSizeTooSmall = "file size too small";
inline constexpr std::string_view kErrMmapTooLarge = "mmap too large";
inline constexpr std::string_view kErrBucketNameRequired = "bucket name required";
inline constexpr std::string_view kErrBucketNotFound = "bucket not found";
inline constexpr std::string_view kErrBucketExists = "bucket already exists";
inline constexpr std::string_view kErrIncompatibleValue = "incompatible value";
inline constexpr std::string_view kErrKeyRequired = "key required";
inline constexpr std::string_view kErrKeyTooLarge = "key too large";
inline constexpr std::string_view kErrValueTooLarge = "value too large";
inline constexpr std::string_view kErrTxNotWritable = "tx not writable";
inline constexpr std::string_view kErrTxClosed = "tx closed";
inline constexpr std::string_view kErrDatabaseNotOpen = "database not open";

// Largest key and value the engine stores.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 0x7FFFFFFE;

struct Options {
  // Permission bits of a file the open creates (the process umask applies).
  uint32_t mode = 0600;
  // How long the open waits for the exclusive file lock; zero waits for ever.
  std::chrono::milliseconds timeout{0};
  // Page size of a file the open creates; 0 means the operating system's. An
  // existing file is always read with the page size stored in it.
  uint32_t page_size = 0;
  // The file layer; empty means the real file system. Tests put a layer here
  // that fails chosen calls or loses unsynced writes.
  FileOpener open_file;
  // Opens an existing file for reading only and never writes to it: a
  // missing file fails (the file layer's "open" error), an empty one with
  // "file size too small", a file without a stored free list is not given
  // one, and Begin(true) fails with "tx not writable". The exclusive lock is
  // still taken, so that no writer changes the file meanwhile.
  bool read_only = false;
};

class DB;
class Tx;
class Bucket;
namespace internal {
struct Node;
struct TxState;
struct BucketState;
}  // namespace internal

// A position in a bucket, in key order. Not valid until positioned by First,
// Last or Seek. A write to the bucket (Put, Delete, creating or deleting a
// nested bucket) invalidates its cursors: position them again afterwards.
// key() and value() are views valid until the transaction ends.
class Cursor {
 public:
  // Each returns valid() afterwards.
  bool First();
  bool Last();
  // The first pair whose key is not less than `key`.
  bool Seek(std::string_view key);
  bool Next();
  bool Prev();

  bool valid() const { return valid_; }
  // REQUIRES: valid()
  std::string_view key() const { return key_; }
  // The value; empty for a nested bucket. REQUIRES: valid()
  std::string_view value() const { return is_bucket_ ? std::string_view() : value_; }
  // True when the current key names a nested bucket. REQUIRES: valid()
  bool is_bucket() const { return is_bucket_; }
  // For a nested bucket: its root page and sequence (Bucket::RootPage and
  // Bucket::Sequence) as the page holding it records them, read without
  // opening the bucket; {0, 0} for anything else. In a read-write
  // transaction, changes to the bucket not yet committed are not seen.
  struct BucketVersion {
    uint64_t root_page = 0;
    uint64_t sequence = 0;
    bool operator==(const BucketVersion&) const = default;
  };
  BucketVersion bucket_version() const;
  // The first error met while moving (a damaged page); the cursor is then not valid().
  const Status& status() const { return status_; }
  // After a forward move failed on a damaged page: clears status() and moves
  // to the first pair after the damage, so that a reader can pass over it (a
  // leaf element that cannot be read is skipped alone; a page that cannot be
  // read, with everything below it, whole). Returns
  // valid(); on a new failure status() tells it, and SkipDamage may be
  // called again. Only for forward walks (First, Seek, Next).
  bool SkipDamage();

  // Deletes the current pair (not a nested bucket) and stays usable: the next
  // Next() moves to the pair that followed the deleted one.
  Status Delete();

 private:
  friend class Bucket;
  friend struct internal::BucketState;
  struct Frame {
    std::span<const std::byte> page;  // a page block or an inline page image
    uint64_t id = 0;                  // the page named in an error about this level
    internal::Node* node = nullptr;   // the node of this level when it is materialized
    uint32_t index = 0;
    uint32_t count = 0;
    bool leaf = false;
  };
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}
  bool Fail(Error error);
  // Forgets the position and pushes the bucket's root; false on failure.
  bool StartAtRoot();
  bool Descend(bool to_last);
  bool SettleForward();
  bool SettleBackward();
  bool Load();
  Status PushPage(uint64_t page_id);

  Bucket* bucket_;
  std::vector<Frame> stack_;
  bool valid_ = false;
  bool skip_next_ = false;        // set by Delete: the current frame already points at the next pair
  bool damaged_top_ = false;      // the last failure was in the top frame's own page
  bool damaged_element_ = false;  // ... in the top frame's current leaf element
  std::string_view key_;
  std::string_view value_;
  bool is_bucket_ = false;
  Status status_;
};

// A bucket: a sorted map from keys to values or nested buckets. Owned by its Tx.
class Bucket {
 public:
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value stored under `key`; nullopt when the key is absent or names a
  // nested bucket. The view is valid until the transaction ends.
  Result<std::optional<std::string_view>> Get(std::string_view key);
  // Inserts the pair or replaces the value. Errors: "key required", "key too
  // large", "value too large", "incompatible value" (the key names a bucket),
  // "tx not writable", "tx closed".
  Status Put(std::string_view key, std::string_view value);
  // Removes the pair; absent keys are not an error. "incompatible value" when
  // the key names a bucket.
  Status Delete(std::string_view key);

  // The nested bucket `name`, or nullptr when absent or when the name holds a
  // plain value.
  Result<Bucket*> OpenBucket(std::string_view name);
  // Creates an empty nested bucket. "bucket name required", "bucket already
  // exists", "incompatible value" (the name holds a plain value).
  Result<Bucket*> CreateBucket(std::string_view name);
  // Opens the nested bucket, creating it empty when absent.
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Removes the nested bucket with everything in it and frees its pages.
  // "bucket not found", "incompatible value".
  Status DeleteBucket(std::string_view name);

  // Adds 1 to the sequence and returns the new value (1 the first time).
  Result<uint64_t> NextSequence();
  uint64_t Sequence() const;
  Status SetSequence(uint64_t value);

  // The page id of the bucket's root as this transaction found it; 0 for a
  // bucket kept inline in its parent's page. Every commit that changes the
  // bucket writes a new root page, so together with Sequence() it tells
  // whether the bucket changed since it was last looked at.
  uint64_t RootPage() const;

  // Calls fn for every pair in key order; `value` is nullopt for a nested
  // bucket. Stops at the first error fn returns and returns it. The bucket
  // must not be written from inside fn.
  Status ForEach(
      const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn);

  Cursor NewCursor() { return Cursor(this); }
  Tx& tx() const { return *tx_; }
  bool writable() const;

  // The engine's own state of this bucket; for the engine's source files only.
  internal::BucketState* internal_state() const { return state_.get(); }

 private:
  friend class DB;
  friend class Tx;
  friend class Cursor;
  friend struct internal::BucketState;
  friend struct internal::TxState;
  friend struct internal::Node;
  Bucket(Tx* tx, Bucket* parent);

  Tx* tx_;
  std::unique_ptr<internal::BucketState> state_;
};

// A transaction. Read-only ones see the snapshot of the latest commit at their
// begin; the read-write one sees its own changes. Top-level operations act on
// the root bucket.
class Tx {
 public:
  ~Tx();  // rolls back when still open
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const;
  // The id of this transaction: the snapshot's id for a read-only one, the id
  // it commits with for a read-write one.
  uint64_t id() const;
  // False once committed or rolled back.
  bool open() const;

  Bucket& Root();
  Result<Bucket*> OpenBucket(std::string_view name) { return Root().OpenBucket(name); }
  Result<Bucket*> CreateBucket(std::string_view name) { return Root().CreateBucket(name); }
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return Root().CreateBucketIfNotExists(name);
  }
  Status DeleteBucket(std::string_view name) { return Root().DeleteBucket(name); }
  Status ForEach(
      const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn) {
    return Root().ForEach(fn);
  }
  Cursor NewCursor() { return Root().NewCursor(); }

  // Writes the changes durably. On failure the transaction is rolled back and
  // the file still names the previous state. "tx closed" when already ended,
  // "tx not writable" for a read-only transaction.
  Status Commit();
  // Discards the changes (or ends a read-only transaction).
  Status Rollback();

  // Consistency check of this transaction's snapshot: every page below the
  // high-water mark is exactly one of meta, free-list block, reachable or
  // free; pages are well formed; keys strictly ascending; all leaves of a
  // tree at one depth; inline buckets obey the inline rule. Returns the first
  // fault found.
  Status Check();

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend struct internal::BucketState;
  friend struct internal::Node;
  friend struct internal::TxState;
  Tx(DB* db, bool writable);

  std::unique_ptr<internal::TxState> state_;
};

// Counters for benchmarks and tests.
struct Stats {
  uint64_t commits = 0;
  uint64_t data_syncs = 0;  // fdatasync calls
  uint64_t full_syncs = 0;  // fsync calls (after growing the file)
  uint64_t truncates = 0;
  uint64_t page_writes = 0;  // positioned writes of page blocks and meta pages
  uint64_t remaps = 0;
};

class DB {
 public:
  // Opens or creates the database file. Errors: "timeout", "invalid database",
  // "version mismatch", "checksum error", "file size too small", "mmap too
  // large", and failures of the file layer.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options = {});
  ~DB();  // closes
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Begins a transaction; a writable one waits for the running one to end.
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a read-only transaction and returns fn's error, if any.
  Status View(const std::function<Status(Tx&)>& fn);
  // Runs fn in a read-write transaction: fn's error rolls back and is
  // returned; otherwise the transaction commits and the commit's failure, if
  // any, is returned.
  Status Update(const std::function<Status(Tx&)>& fn);
  // Tx::Check on the latest commit.
  Status Check();
  // Waits for running transactions, removes the mapping, releases the lock
  // and closes the file. Later calls fail with "database not open".
  Status Close();

  uint32_t page_size() const;
  const std::string& path() const;
  Stats stats() const;

  struct Impl;

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend struct internal::TxState;
  friend struct internal::BucketState;
  friend struct internal::Node;
  DB();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::kvstore
