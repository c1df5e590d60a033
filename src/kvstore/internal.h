// Engine internals shared by the kvstore source files: the open database's
// state, a transaction's state, a bucket's state, the in-memory nodes of a
// read-write transaction, and the free list.
//
// Locking: DB::Impl::writer is held by the read-write transaction from begin
// to end; map_lock is held shared by every read-only transaction and taken
// exclusively by Close; meta_mutex guards `meta`, `readers`, `stats` and the
// mapping fields (`data`, `mapped`, the generations and retired mappings).
// The free list and the page pool are touched only by the holder of `writer`
// (Open holds it while it loads the list): they are GUARDED_BY(writer), and
// since a transaction holds `writer` across calls, which the analysis cannot
// follow, the functions of a transaction that touch them begin with
// writer.AssertHeld(). What meta_mutex guards is GUARDED_BY(meta_mutex). The
// file is used by the writer and by Open/Close, which run alone. The rest is
// described here only: the writer writes the mapping fields under meta_mutex
// but reads them without it, which the analysis cannot express.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "kvstore/db.h"
#include "kvstore/format.h"

namespace ruvo::kvstore::internal {

// The lock that Close takes to wait for the read-only transactions: each
// holds it shared from begin to end. New readers are let in even while Close
// waits, so a thread that holds a read-only transaction and begins another
// never waits for a waiter that waits for it. Replacing the mapping does not
// take this lock (superseded mappings stay until their readers end).
class MapLock {
 public:
  void lock_shared() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (closing_) cv_.Wait(mu_);
    readers_++;
  }
  void unlock_shared() EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (--readers_ == 0) cv_.NotifyAll();
  }
  void lock() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (readers_ != 0 || closing_) cv_.Wait(mu_);
    closing_ = true;
  }
  void unlock() EXCLUDES(mu_) {
    MutexLock l(mu_);
    closing_ = false;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;  // held exclusively
};

// Pages free for reuse and pages freed by commits that readers may still see.
class Freelist {
 public:
  void Reset(std::vector<uint64_t> sorted_ids) {
    free_ = std::move(sorted_ids);
    pending_.clear();
  }
  // The lowest run of n consecutive free ids, removed from the list; 0 when
  // there is none.
  uint64_t Allocate(uint64_t n);
  // Frees a block of 1 + overflow pages as pending for transaction `txid`.
  void Free(uint64_t txid, uint64_t first, uint64_t overflow);
  // Makes pending pages of transactions with id <= `txid` reusable.
  void Release(uint64_t txid);
  // Drops the pending pages of `txid`.
  void DropPending(uint64_t txid) { pending_.erase(txid); }
  // Free and pending ids together.
  uint64_t Count() const;
  // Free and pending ids, sorted.
  std::vector<uint64_t> AllIds() const;
  const std::vector<uint64_t>& free_ids() const { return free_; }

  // Saved and restored around a commit.
  struct Snapshot {
    std::vector<uint64_t> free;
  };
  Snapshot Save() const { return {free_}; }
  void Restore(Snapshot s) { free_ = std::move(s.free); }

 private:
  std::vector<uint64_t> free_;  // sorted
  std::map<uint64_t, std::vector<uint64_t>> pending_;
};

// Memory for the large buffers of a write transaction. Fresh memory is paid
// for page fault by page fault, so blocks of 2 MiB and more are aligned to and
// advised for huge pages: a bulk load then takes a few hundred faults instead
// of tens of thousands.
void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);

struct LargeDeleter {
  size_t bytes = 0;
  void operator()(std::byte* p) const { FreeLarge(p, bytes); }
};
using LargeBuffer = std::unique_ptr<std::byte[], LargeDeleter>;
inline LargeBuffer NewLargeBuffer(size_t bytes) {
  return LargeBuffer(static_cast<std::byte*>(AllocateLarge(bytes)), LargeDeleter{bytes});
}

// std::allocator for containers that can grow large (the elements of a node
// that takes a whole bulk load before it is split).
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
  bool operator==(const LargeAllocator&) const { return true; }
};

// Page buffers for a commit (not cleared: the encoders write every byte),
// reused between commits.
class PageArena {
 public:
  std::span<std::byte> Allocate(size_t n);
  // Makes every buffer free again, keeping a few chunks for the next commit.
  void Reset();

 private:
  struct Chunk {
    LargeBuffer data;
    size_t size = 0;
    size_t used = 0;
  };
  std::vector<Chunk> chunks_;
  size_t current_ = 0;
};

// Bump allocator for keys and values a transaction stores.
class Arena {
 public:
  std::string_view Copy(std::string_view s);
  std::span<std::byte> Allocate(size_t n);

 private:
  std::vector<LargeBuffer> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 0;  // size of the next block; grows with the transaction
};

struct Inode {
  uint32_t flags = 0;
  uint64_t child = 0;  // branch nodes
  std::string_view key;
  std::string_view value;  // leaf nodes
};

struct BucketState;

// A branch or leaf page materialized for change in a read-write transaction.
struct Node {
  BucketState* bucket = nullptr;
  Node* parent = nullptr;
  bool leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool dead = false;           // merged away or collapsed; ignore
  bool middle_insert = false;  // an insert landed before the node's last element
  std::string_view key;        // the key the parent holds for this node
  uint64_t page_id = 0;        // page it was read from (0: new or inline)
  uint32_t overflow = 0;
  std::vector<Inode, LargeAllocator<Inode>> inodes;
  std::vector<Node*> children;

  size_t Size() const;
  // Index of the first inode whose key is not less than `key`.
  size_t LowerBound(std::string_view key) const;
  // Inserts or replaces the inode keyed `old_key` (keys are already owned by
  // the transaction).
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t child, uint32_t flags);
  void Del(std::string_view key);
  Node* Root();
  // Writes the page image into `out` (at least Size() bytes), zeroing the rest.
  void Encode(format::MutableBytes out, uint64_t id, uint32_t overflow) const;
};

struct TxState;

struct BucketState {
  Bucket* self = nullptr;
  TxState* tx = nullptr;
  BucketState* parent = nullptr;
  uint64_t root = 0;  // root page id; 0 for an inline bucket
  uint64_t sequence = 0;
  format::Bytes inline_page;  // the inline image when root == 0
  // The page that holds this bucket's header (and so its inline image): the
  // page a fault of the inline image is reported on, as the check does.
  uint64_t home_page = 0;
  bool dirty = false;  // sequence changed, or created in this transaction
  bool deleted = false;
  Node* root_node = nullptr;
  std::unordered_map<uint64_t, Node*> nodes;  // materialized nodes by page id
  std::vector<std::unique_ptr<Node>> node_store;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> children;

  // The page (block) of this bucket's tree with id `id`, checked to be a
  // branch or leaf page; id 0 is the inline image.
  Result<format::Bytes> NodePage(uint64_t id);
  // The page to name in an error about page `id` of this bucket: the
  // inline image (id 0) is part of its home page.
  uint64_t PageName(uint64_t id) const { return id == 0 && root == 0 ? home_page : id; }
  // The node for page `id`, materialized on first use.
  Result<Node*> MaterializeNode(uint64_t id, Node* parent, std::string_view key);
  Result<Node*> ChildNode(Node* n, size_t index);
  // The leaf node where `key` belongs (materializing the path).
  Result<Node*> LeafFor(std::string_view key);
  // Finds `key`: element flags and value when present.
  // `page`, when given, receives the id of the page the element lies on.
  Result<bool> Find(std::string_view key, uint32_t* flags, std::string_view* value,
                    uint64_t* page = nullptr);
  bool Changed() const;
  Status CheckWritable() const;
  Status CheckOpen() const;
};

struct TxState {
  DB::Impl* db = nullptr;
  Tx* self = nullptr;
  bool writable = false;
  bool open = false;
  format::Meta meta;
  const std::byte* data = nullptr;  // the mapping as of the begin
  uint64_t limit = 0;               // bytes of it that lie inside the file
  uint64_t map_generation = 0;      // which mapping `data` is (read-only transactions)
  uint32_t page_size = 0;
  std::unique_ptr<Bucket> root;
  std::vector<std::unique_ptr<Bucket>> graveyard;  // deleted buckets, kept for their pointers
  Arena arena;
  // Commit output: the page blocks to write, in allocation order.
  struct DirtyBlock {
    uint64_t id;
    std::span<std::byte> data;
  };
  std::vector<DirtyBlock> dirty;

  // The block starting at page `id`, its length taken from its header;
  // bounds-checked against the file and its id field checked.
  Result<format::Bytes> Page(uint64_t id) const;
  Result<uint64_t> Allocate(uint64_t pages);
  void FreePages(uint64_t id, uint64_t overflow);
  // A buffer for the block at `id`, written at commit; its content is
  // undefined until the caller fills all of it.
  std::span<std::byte> NewDirtyBlock(uint64_t id, uint64_t pages);
};

Status ErrTxClosed();
Status ErrNotWritable();
Error Corrupt(uint64_t page, std::string_view what);

// The deepest a bucket's tree of pages may be. Real trees stay a few levels
// deep; a deeper one is a damaged file whose child pointers run in a loop.
inline constexpr int kMaxDepth = 64;
// The deepest a walk through buckets nested in buckets may go (counting, in
// the commit's walks that free pages, page levels and nesting levels alike).
inline constexpr int kMaxNesting = 256;

// One level of a walk down a bucket's tree: the materialized node of a page
// when there is one, else the page's image.
struct Level {
  format::Bytes page;
  Node* node = nullptr;
  uint32_t count = 0;
  bool leaf = false;
  uint64_t id = 0;  // the page that errors name
};

// Element `i` of a level, from its node or its page; false when it lies
// outside its page.
bool ElementAt(const Level& l, uint32_t i, format::Element* e);

// The first index of a level whose key is not less than `key`; `*equal` tells
// whether that key is `key`. Fails when an element lies outside its page.
Result<uint32_t> Search(const Level& l, std::string_view key, bool* equal);

// Commit steps (commit.cc).
Status Rebalance(BucketState* b);
Status SpillBucket(BucketState* b);
// Frees every page of the bucket's current tree and nested buckets.
Status FreeBucketPages(BucketState* b);

}  // namespace ruvo::kvstore::internal

namespace ruvo::kvstore {

struct DB::Impl {
  std::string path;
  Options options;
  std::unique_ptr<File> file;
  uint32_t page_size = 0;
  bool opened = false;

  // Mapping. Replaced by the writer under meta_mutex; read-only transactions
  // take it, with its generation, under meta_mutex at their begin.
  const std::byte* data = nullptr;
  uint64_t mapped = 0;                                 // bytes mapped
  uint64_t map_generation GUARDED_BY(meta_mutex) = 0;  // counts replacements of the mapping
  // Superseded mappings that read-only transactions still read through; each
  // is unmapped when the last reader of its generation ends, so growing the
  // mapping never waits for readers.
  struct RetiredMapping {
    const std::byte* data;
    uint64_t size;
    uint64_t generation;
  };
  std::vector<RetiredMapping> retired GUARDED_BY(meta_mutex);
  // generation -> open read-only transactions
  std::map<uint64_t, int> map_readers GUARDED_BY(meta_mutex);
  uint64_t map_size = 0;   // mapping size by the growth rules (>= mapped after a commit)
  uint64_t file_size = 0;  // written by the writer under meta_mutex

  Mutex writer;
  internal::MapLock map_lock;
  mutable Mutex meta_mutex;
  format::Meta meta GUARDED_BY(meta_mutex);  // latest commit
  // snapshot ids of open read-only transactions
  std::multiset<uint64_t> readers GUARDED_BY(meta_mutex);
  Stats stats GUARDED_BY(meta_mutex);

  internal::Freelist freelist GUARDED_BY(writer);
  uint32_t freelist_overflow GUARDED_BY(writer) = 0;
  internal::PageArena page_arena GUARDED_BY(writer);

  // The read-write transaction takes `writer` at its begin (DB::Begin) and
  // lets go of it at its end (EndTx), in different calls: the analysis checks
  // locks held within one function, so these two are not checked.
  void LockWriter() NO_THREAD_SAFETY_ANALYSIS { writer.Lock(); }
  void UnlockWriter() NO_THREAD_SAFETY_ANALYSIS { writer.Unlock(); }
  // A copy of the latest commit's meta.
  format::Meta LatestMeta() const EXCLUDES(meta_mutex) {
    MutexLock lock(meta_mutex);
    return meta;
  }

  Status Remap(uint64_t size) EXCLUDES(meta_mutex);
  // Unmaps the retired mappings that no reader uses any more.
  void UnmapUnusedLocked() REQUIRES(meta_mutex);
  Status Grow(uint64_t high_water);
  Status LoadFreelist() REQUIRES(writer);
  Status RebuildFreelist() REQUIRES(writer);
  Status CommitTx(internal::TxState* tx);
  void EndTx(internal::TxState* tx, bool committed);
};

}  // namespace ruvo::kvstore
