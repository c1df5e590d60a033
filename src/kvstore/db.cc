// Opening and closing the database, transactions and the commit.
#include "kvstore/db.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "kvstore/internal.h"

namespace ruvo::kvstore {

using internal::TxState;
namespace fmt = format;

namespace {

// Both the pause between lock attempts and the margin taken off the timeout. With a 1000 ms
// timeout, LockFile gives up once more than 950 ms have passed, so a last sleep of 50 ms cannot
// carry the wait far past the limit.
constexpr auto kLockRetry = std::chrono::milliseconds(50);

uint32_t SystemPageSize() {
  // sysconf returns -1 on failure; that, or a zero, falls back to 4096.
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint32_t>(n) : 4096;
}

bool ValidPageSize(uint32_t p) {
  // The bit test holds only for powers of two: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
  return p >= fmt::kMinPageSize && p <= fmt::kMaxPageSize && (p & (p - 1)) == 0;
}

// The page size of an existing file: from the first meta, or by probing for
// the second one.
Result<uint32_t> ProbePageSize(File& file, uint64_t file_size) {
  // The first meta is decoded from the first 4096 bytes whatever the page size, and only when the
  // read filled the whole buffer; a shorter file goes straight to probing.
  std::vector<std::byte> buf(4096);
  auto n = file.ReadAt(buf, 0);
  if (!n.ok()) return n.error();
  if (*n == buf.size()) {
    fmt::Meta m = fmt::DecodeMeta(buf);
    if (fmt::ValidateMeta(m).ok() && ValidPageSize(m.page_size)) return m.page_size;
  }
  bool any_read = false;
  // Tries offsets 1 KiB, 2 KiB, ... up to 16 MiB as the start of the second meta page. The loop
  // stops once fewer than 1024 bytes remain past the offset. The file_size < 1024 test keeps the
  // subtraction from wrapping. The buffer is zeroed each round so a short read leaves no bytes
  // from an earlier offset.
  for (int i = 0; i <= 14; i++) {
    uint64_t offset = uint64_t{1024} << i;
    if (file_size < 1024 || offset >= file_size - 1024) break;
    std::fill(buf.begin(), buf.end(), std::byte{0});
    auto r = file.ReadAt(buf, offset);
    if (!r.ok()) continue;
    any_read = true;
    fmt::Meta m = fmt::DecodeMeta(buf);
    if (fmt::ValidateMeta(m).ok() && ValidPageSize(m.page_size)) return m.page_size;
  }
  // Only when every probe read failed is the file called invalid. If reads worked but no meta was
  // valid, the system page size is guessed, and CurrentMeta then judges the metas at that size.
  if (!any_read) return Error(std::string(kErrInvalid), ErrorCode::kCorrupt);
  return SystemPageSize();
}

// Takes the file's exclusive lock, trying again until `timeout` runs out
// (zero: no time limit).
Status LockFile(File& file, std::chrono::milliseconds timeout) {
  // A TryLock error ends the wait at once; false means another holder, so the loop sleeps and
  // tries again.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto locked = file.TryLock();
    if (!locked.ok()) return locked.error();
    if (*locked) return OkStatus();
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - start > timeout - kLockRetry) {
      return Error(std::string(kErrTimeout), ErrorCode::kTimeout);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Writes an empty database to an empty file and syncs it: the two metas, an
// empty free list and the empty top-level bucket. Returns the file's size.
Result<uint64_t> WriteEmptyDatabase(File& file, uint32_t p) {
  // Four pages: metas with txid 0 and 1 on pages 0 and 1, an empty free list on page 2 and an
  // empty leaf root on page 3. high_water 4 is the next unused page. With p = 4096 the file is
  // 16384 bytes, and CurrentMeta picks the meta on page 1 (txid 1).
  std::vector<std::byte> image(4 * size_t{p}, std::byte{0});
  fmt::Meta meta;
  meta.page_size = p;
  meta.root = 3;
  meta.freelist = 2;
  meta.high_water = 4;
  for (uint64_t i = 0; i < 2; i++) {
    meta.txid = i;
    fmt::EncodeMetaPage(std::span(image).subspan(i * p, p), i, meta);
  }
  fmt::WritePageHeader(std::span(image).subspan(2 * size_t{p}, p), {2, fmt::kFreelistPage, 0, 0});
  fmt::WritePageHeader(std::span(image).subspan(3 * size_t{p}, p), {3, fmt::kLeafPage, 0, 0});
  if (Status s = file.WriteAt(image, 0); !s.ok()) return s.error();
  if (Status s = file.DataSync(); !s.ok()) return s.error();
  // Open uses this as the file size in place of the zero it read.
  return image.size();
}

// The meta that describes the mapped database: of the two, the one with the
// larger transaction id, unless it is invalid and the other is not. Fails
// when neither is valid or the current one does not fit the file.
Result<fmt::Meta> CurrentMeta(const std::byte* data, uint32_t page_size) {
  const uint64_t p = page_size;
  fmt::Meta m0 = fmt::DecodeMeta(fmt::Bytes(data, p));
  fmt::Meta m1 = fmt::DecodeMeta(fmt::Bytes(data + p, p));
  Status s0 = fmt::ValidateMeta(m0);
  Status s1 = fmt::ValidateMeta(m1);
  if (!s0.ok() && !s1.ok()) return s0.error();
  // Ties go to the meta on page 0. Example: m0 has txid 6 and is valid, m1 has txid 7 and is
  // invalid; first starts false and is flipped back to true, so m0 is used. When both fail, s0's
  // error is returned.
  bool first = m0.txid >= m1.txid;
  if (first && !s0.ok()) first = false;
  if (!first && !s1.ok()) first = true;
  const fmt::Meta& meta = first ? m0 : m1;
  // The chosen meta must agree with the page size the file was mapped with, and its root and
  // free-list ids must lie below high_water.
  if (meta.page_size != page_size) return Error(std::string(kErrInvalid), ErrorCode::kCorrupt);
  if (meta.root >= meta.high_water ||
      (meta.freelist != fmt::kNoFreelist && meta.freelist >= meta.high_water) ||
      meta.high_water < 2) {
    return Error(std::string(kErrInvalid), ErrorCode::kCorrupt);
  }
  return meta;
}

}  // namespace

// ---- TxState helpers ----

namespace internal {

// The free list is tried first, and 0 means it had no fit. Otherwise pages are taken from
// high_water. Example: high_water 10, 2 pages, p 4096 gives needed 53248; when map_size is not
// larger, it is raised. Only the wanted map size changes here; CommitTx grows the file and the
// mapping in step 5, and its failure path restores map_size.
Result<uint64_t> TxState::Allocate(uint64_t pages) {
  db->writer.AssertHeld();
  uint64_t id = db->freelist.Allocate(pages);
  if (id != 0) return id;
  id = meta.high_water;
  const uint64_t p = page_size;
  uint64_t needed = (id + pages + 1) * p;
  if (needed >= db->map_size) {
    auto size = fmt::MapSize(std::max(db->file_size, needed), page_size);
    if (!size.ok()) return Errorf("mmap allocate error: %w", size.error());
    db->map_size = *size;
  }
  meta.high_water += pages;
  return id;
}

void TxState::FreePages(uint64_t id, uint64_t overflow) {
  db->writer.AssertHeld();
  // The freed pages are recorded under this txid. EndTx drops them when the transaction does not
  // commit, and Begin hands the oldest reader's txid to Release.
  db->freelist.Free(meta.txid, id, overflow);
}

std::span<std::byte> TxState::NewDirtyBlock(uint64_t id, uint64_t pages) {
  db->writer.AssertHeld();
  // The block comes from the page arena that EndTx resets. CommitTx writes every block recorded in
  // dirty in step 6.
  auto block = db->page_arena.Allocate(pages * page_size);
  dirty.push_back({id, block});
  return block;
}

}  // namespace internal

// ---- DB ----

DB::DB() : impl_(std::make_unique<Impl>()) {}

// Close's error is dropped, including "database not open" after an explicit Close.
DB::~DB() { (void)Close(); }

uint32_t DB::page_size() const { return impl_->page_size; }
const std::string& DB::path() const { return impl_->path; }
Stats DB::stats() const {
  // Grow, Remap and CommitTx change stats under meta_mutex, so the copy is taken under it too.
  MutexLock lock(impl_->meta_mutex);
  return impl_->stats;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  // Each failure after LockFile goes through fail or unmap_fail, which release what was taken so
  // far: the mapping, then the lock and the file.
  std::unique_ptr<DB> db(new DB());
  Impl& d = *db->impl_;
  d.path = path;
  d.options = options;
  auto opened = options.open_file   ? options.open_file(path, options.mode)
                : options.read_only ? OpenPosixFileReadOnly(path)
                                    : OpenPosixFile(path, options.mode);
  if (!opened.ok()) return opened.error();
  d.file = std::move(*opened);

  // The lock is taken before the size is read, so the size check and the set-up of an empty file
  // are not done while another holder of the lock changes the file.
  if (Status s = LockFile(*d.file, options.timeout); !s.ok()) return s.error();
  auto fail = [&d](Error e) -> Error {
    (void)d.file->Unlock();
    d.file.reset();
    return e;
  };

  auto size = d.file->Size();
  if (!size.ok()) return fail(size.error());
  // For read-only opens this comes before the empty-database write, so an empty file is left as it
  // is.
  if (*size == 0 && options.read_only) {
    return fail(Error(std::string(kErrFileSizeTooSmall), ErrorCode::kCorrupt));
  }
  if (*size == 0) {
    // options.page_size matters only here; an existing file goes through ProbePageSize.
    uint32_t p = options.page_size != 0 ? options.page_size : SystemPageSize();
    if (!ValidPageSize(p)) return fail(Error("invalid page size"));
    auto written = WriteEmptyDatabase(*d.file, p);
    if (!written.ok()) return fail(written.error());
    d.page_size = p;
    *size = *written;
  } else {
    auto p = ProbePageSize(*d.file, *size);
    if (!p.ok()) return fail(p.error());
    d.page_size = *p;
  }
  d.file_size = *size;
  const uint64_t p = d.page_size;
  // Both meta pages must fit. A 5000-byte file probed at 4096 fails here.
  if (d.file_size < 2 * p)
    return fail(Error(std::string(kErrFileSizeTooSmall), ErrorCode::kCorrupt));

  // The mapping may be larger than the file; transactions bound their reads by min(file_size,
  // mapped).
  auto map_size = fmt::MapSize(d.file_size, d.page_size);
  if (!map_size.ok()) return fail(map_size.error());
  d.map_size = *map_size;
  auto mapped = d.file->Map(d.map_size);
  if (!mapped.ok()) return fail(Errorf("mmap stat error: %w", mapped.error()));
  d.data = *mapped;
  d.mapped = d.map_size;
  auto unmap_fail = [&d, &fail](Error e) -> Error {
    d.file->Unmap(d.data, d.mapped);
    d.data = nullptr;
    return fail(std::move(e));
  };

  auto meta = CurrentMeta(d.data, d.page_size);
  if (!meta.ok()) return unmap_fail(meta.error());
  {
    MutexLock lock(d.meta_mutex);
    d.meta = *meta;
  }
  // Set before the free-list step because Begin(true) below refuses when opened is false.
  d.opened = true;

  // The writer scope closes before Begin(true), which takes the writer lock itself. A read-only
  // open keeps the rebuilt list in memory only. On failure opened is cleared first, so the Close
  // run by ~DB stops at "database not open" and does not touch the file that fail has already
  // reset.
  if (meta->freelist == fmt::kNoFreelist) {
    // No stored free list: every unreachable page is free; store the list
    // again at once.
    Status s = OkStatus();
    {
      MutexLock writer(d.writer);
      s = d.RebuildFreelist();
    }
    if (s.ok() && !options.read_only) {
      auto tx = db->Begin(true);
      s = tx.ok() ? (*tx)->Commit() : Status(tx.error());
    }
    if (!s.ok()) {
      d.opened = false;
      return unmap_fail(s.error());
    }
  } else {
    Status s = OkStatus();
    {
      MutexLock writer(d.writer);
      s = d.LoadFreelist();
    }
    if (!s.ok()) {
      d.opened = false;
      return unmap_fail(s.error());
    }
  }
  return db;
}

Status DB::Impl::LoadFreelist() {
  // A bare TxState is used only to read the free-list block through Page, within the file and the
  // mapping.
  const format::Meta meta = LatestMeta();
  TxState probe;
  probe.db = this;
  probe.meta = meta;
  probe.data = data;
  probe.limit = std::min(file_size, mapped);
  probe.page_size = page_size;
  auto block = probe.Page(meta.freelist);
  if (!block.ok()) return block.error();
  std::vector<uint64_t> ids;
  if (Status s = fmt::DecodeFreelist(*block, &ids); !s.ok()) return s;
  for (size_t i = 0; i < ids.size(); i++) {
    // Ids must lie in [2, high_water), and none may repeat the id just before it. Example: with
    // high_water 10, the list {2, 5, 5} fails with "freelist lists page 5", and the error names
    // the free-list page.
    if (ids[i] < 2 || ids[i] >= meta.high_water || (i > 0 && ids[i] == ids[i - 1])) {
      return internal::Corrupt(meta.freelist, Sprintf("freelist lists page %d", ids[i]));
    }
  }
  freelist.Reset(std::move(ids));
  // The free-list block's overflow count is kept so that the next commit frees the right number of
  // pages when it replaces the list.
  freelist_overflow = fmt::ReadPageHeader(*block).overflow;
  return OkStatus();
}

Status DB::Close() {
  Impl& d = *impl_;
  // Taking the writer lock and then map_lock exclusively waits for the running writer and for
  // every reader, since readers hold map_lock shared until EndTx.
  MutexLock writer(d.writer);
  std::unique_lock map_lock(d.map_lock);
  if (!d.opened) return Error(std::string(kErrDatabaseNotOpen));
  // Cleared while both locks are held, so any later Begin returns "database not open".
  d.opened = false;
  {
    MutexLock lock(d.meta_mutex);
    // Every reader has ended, so no retired mapping is in use.
    d.map_readers.clear();
    d.UnmapUnusedLocked();
  }
  if (d.data != nullptr) d.file->Unmap(d.data, d.mapped);
  d.data = nullptr;
  Status s = d.file->Unlock();
  d.file.reset();
  return s;
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  Impl& d = *impl_;
  // Refused before any state is made or any lock is taken.
  if (writable && d.options.read_only) return Error(std::string(kErrTxNotWritable));
  std::unique_ptr<Tx> tx(new Tx(this, writable));
  TxState& t = *tx->state_;
  if (writable) {
    d.LockWriter();
    d.writer.AssertHeld();
    // Checked after the writer lock is obtained, because Close may have run while this call was
    // waiting.
    if (!d.opened) {
      d.UnlockWriter();
      return Error(std::string(kErrDatabaseNotOpen));
    }
    MutexLock lock(d.meta_mutex);
    t.meta = d.meta;
    // Passes the smallest txid still being read, or all ones when there are no readers.
    d.freelist.Release(d.readers.empty() ? ~uint64_t{0} : *d.readers.begin());
    // The writer commits under the next txid, so its meta lands in slot txid % 2, the one not
    // holding the latest commit.
    t.meta.txid++;
    t.limit = std::min(d.file_size, d.mapped);
  } else {
    // The shared map_lock is held for the reader's whole life; EndTx releases it.
    d.map_lock.lock_shared();
    if (!d.opened) {
      d.map_lock.unlock_shared();
      return Error(std::string(kErrDatabaseNotOpen));
    }
    MutexLock lock(d.meta_mutex);
    t.meta = d.meta;
    d.readers.insert(t.meta.txid);
    t.limit = std::min(d.file_size, d.mapped);
    t.data = d.data;
    t.map_generation = d.map_generation;
    // Counting the reader under its mapping's generation keeps Remap and UnmapUnusedLocked from
    // unmapping the memory it reads.
    d.map_readers[t.map_generation]++;
  }
  if (writable) t.data = d.data;
  t.page_size = d.page_size;
  t.open = true;
  t.root.reset(new Bucket(tx.get(), nullptr));
  t.root->state_->root = t.meta.root;
  t.root->state_->sequence = t.meta.root_sequence;
  return tx;
}

void DB::Impl::EndTx(TxState* tx, bool committed) {
  // The open flag makes a second call do nothing.
  if (!tx->open) return;
  tx->open = false;
  // Release the transaction's memory now; the objects stay for "tx closed".
  // The page arena is shared by all writers, so it is reset while this
  // writer still holds the writer lock.
  tx->dirty.clear();
  tx->arena = internal::Arena();
  if (tx->writable) {
    writer.AssertHeld();
    if (!committed) freelist.DropPending(tx->meta.txid);
    // Reset while the writer lock is still held, because the next writer allocates from the same
    // arena.
    page_arena.Reset();
    UnlockWriter();
  } else {
    {
      MutexLock lock(meta_mutex);
      readers.erase(readers.find(tx->meta.txid));
      auto users = map_readers.find(tx->map_generation);
      // A retired mapping is unmapped only when the last reader of its generation ends.
      if (users != map_readers.end() && --users->second == 0) {
        map_readers.erase(users);
        UnmapUnusedLocked();
      }
    }
    map_lock.unlock_shared();
  }
}

Status DB::View(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin(false);
  if (!tx.ok()) return tx.error();
  Status s = fn(**tx);
  (void)(*tx)->Rollback();
  return s;
}

Status DB::Update(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin(true);
  if (!tx.ok()) return tx.error();
  Status s = fn(**tx);
  if (!s.ok()) {
    (void)(*tx)->Rollback();
    return s;
  }
  // Commit ends the transaction whether it succeeds or not.
  return (*tx)->Commit();
}

Status DB::Check() {
  return View([](Tx& tx) { return tx.Check(); });
}

// ---- Growth and commit ----

Status DB::Impl::Remap(uint64_t size) {
  // The new mapping is made before any state changes, so a failure leaves the old mapping in use.
  auto fresh = file->Map(size);
  if (!fresh.ok()) return Errorf("mmap allocate error: %w", fresh.error());
  MutexLock meta_lock(meta_mutex);
  // Readers that began on the old mapping keep reading it; it goes when the
  // last of them ends.
  retired.push_back({data, mapped, map_generation});
  data = *fresh;
  mapped = size;
  // Readers that begin from now on count under the new generation; the old one is unmapped at once
  // if it has no readers.
  map_generation++;
  UnmapUnusedLocked();
  stats.remaps++;
  return OkStatus();
}

// Caller holds meta_mutex. Each retired mapping whose generation no longer has readers is
// unmapped.
void DB::Impl::UnmapUnusedLocked() {
  for (auto it = retired.begin(); it != retired.end();) {
    if (map_readers.contains(it->generation)) {
      ++it;
      continue;
    }
    file->Unmap(it->data, it->size);
    it = retired.erase(it);
  }
}

Status DB::Impl::Grow(uint64_t high_water) {
  // One page past high_water, matching the spare page in Allocate.
  const uint64_t needed = (high_water + 1) * page_size;
  if (file_size >= needed) return OkStatus();
  // Up to kMaxAllocStep the file grows to the whole planned map size; past it, to one step beyond
  // what is needed.
  uint64_t size = map_size <= fmt::kMaxAllocStep ? map_size : needed + fmt::kMaxAllocStep;
  size = std::max(size, needed);
  if (Status s = file->Truncate(size); !s.ok()) return Errorf("file resize error: %w", s.error());
  {
    // Readers take their bounds from file_size under this lock.
    MutexLock lock(meta_mutex);
    file_size = size;
    stats.truncates++;
    stats.full_syncs++;
  }
  if (Status s = file->Sync(); !s.ok()) return Errorf("file sync error: %w", s.error());
  return OkStatus();
}

Status DB::Impl::CommitTx(TxState* tx) {
  writer.AssertHeld();
  const uint64_t p = page_size;
  const uint64_t start_high_water = tx->meta.high_water;
  // A failed commit restores the free list and map size, so the next writer starts from the last
  // committed state.
  auto saved_free = freelist.Save();
  const uint64_t saved_map_size = map_size;
  auto fail = [&](Error e) -> Status {
    writer.AssertHeld();  // a lambda is checked as a function of its own
    freelist.Restore(std::move(saved_free));
    map_size = saved_map_size;
    return e;
  };
  internal::BucketState* root = tx->root->state_.get();

  // 1-2. Shape the trees and write the changed nodes, nested buckets first.
  if (Status s = internal::Rebalance(root); !s.ok()) return fail(s.error());
  if (Status s = internal::SpillBucket(root); !s.ok()) return fail(s.error());
  // 3. The top-level bucket's new root.
  tx->meta.root = root->root;
  tx->meta.root_sequence = root->sequence;

  // 4. The free list, rewritten at a new place.
  if (tx->meta.freelist != fmt::kNoFreelist) tx->FreePages(tx->meta.freelist, freelist_overflow);
  // The size is computed after the old list's pages are freed, so the count includes them. The
  // allocation below can only shrink the list, so the block still fits.
  const uint64_t fl_pages = fmt::FreelistPages(freelist.Count(), page_size);
  auto fl_id = tx->Allocate(fl_pages);
  if (!fl_id.ok()) return fail(fl_id.error());
  {
    std::vector<uint64_t> ids = freelist.AllIds();
    auto block = tx->NewDirtyBlock(*fl_id, fl_pages);
    std::memset(block.data(), 0, block.size());
    fmt::EncodeFreelist(block, *fl_id, static_cast<uint32_t>(fl_pages - 1), ids);
  }
  tx->meta.freelist = *fl_id;

  // 5. Grow the file, and the mapping with it.
  if (tx->meta.high_water > start_high_water) {
    if (Status s = Grow(tx->meta.high_water); !s.ok()) return fail(s.error());
  }
  // Allocate may have raised map_size even without growing the file.
  if (map_size > mapped) {
    if (Status s = Remap(map_size); !s.ok()) return fail(s.error());
  }

  // 6. The data pages in ascending order (runs of adjacent blocks gathered
  // into one call), then one data sync.
  std::sort(tx->dirty.begin(), tx->dirty.end(),
            [](const TxState::DirtyBlock& a, const TxState::DirtyBlock& b) { return a.id < b.id; });
  uint64_t writes = 0;
  std::vector<std::span<const std::byte>> run;
  // Gathers consecutive ids. Blocks at 5 (1 page), 6 (2 pages) and 9 give one write of pages 5 to
  // 7 at offset 5*p, then one at 9*p.
  for (size_t i = 0; i < tx->dirty.size();) {
    const uint64_t start = tx->dirty[i].id;
    uint64_t next = start;
    run.clear();
    for (; i < tx->dirty.size() && tx->dirty[i].id == next; i++) {
      run.push_back(tx->dirty[i].data);
      next += tx->dirty[i].data.size() / p;
    }
    if (Status s = file->WriteAtV(run, start * p); !s.ok()) return fail(s.error());
    writes += run.size();
  }
  if (Status s = file->DataSync(); !s.ok()) return fail(s.error());

  // 7. The meta page over the older one, then the second data sync. If that
  // fails, the old page goes back so the file keeps naming the previous state.
  const uint64_t slot = tx->meta.txid % 2;
  // The meta in the slot being overwritten is copied from the mapping, so it can be written back
  // if the new one fails.
  std::vector<std::byte> old_meta(data + slot * p, data + slot * p + p);
  std::vector<std::byte> page(p, std::byte{0});
  fmt::EncodeMetaPage(page, slot, tx->meta);
  Status s = file->WriteAt(page, slot * p);
  if (s.ok()) s = file->DataSync();
  if (!s.ok()) {
    if (file->WriteAt(old_meta, slot * p).ok()) (void)file->DataSync();
    return fail(s.error());
  }

  // 8. Publish.
  freelist_overflow = static_cast<uint32_t>(fl_pages - 1);
  // Publishing under meta_mutex makes readers that begin afterwards see the new meta.
  MutexLock lock(meta_mutex);
  meta = tx->meta;
  stats.commits++;
  stats.data_syncs += 2;
  stats.page_writes += writes + 1;
  return OkStatus();
}

// ---- Tx ----

Tx::Tx(DB* db, bool writable) : state_(std::make_unique<TxState>()) {
  // The transaction stays closed until Begin fills the state and sets open.
  state_->db = db->impl_.get();
  state_->self = this;
  state_->writable = writable;
}

Tx::~Tx() {
  // Rolling back releases the writer lock or the reader's registration.
  if (state_->open) (void)Rollback();
}

bool Tx::writable() const { return state_->writable; }
uint64_t Tx::id() const { return state_->meta.txid; }
bool Tx::open() const { return state_->open; }
Bucket& Tx::Root() { return *state_->root; }

Status Tx::Commit() {
  TxState& t = *state_;
  if (!t.open) return internal::ErrTxClosed();
  if (!t.writable) return internal::ErrNotWritable();
  Status s = t.db->CommitTx(&t);
  // A failed commit ends as a rollback: EndTx drops the pages it freed.
  t.db->EndTx(&t, s.ok());
  return s;
}

Status Tx::Rollback() {
  TxState& t = *state_;
  if (!t.open) return internal::ErrTxClosed();
  t.db->EndTx(&t, false);
  return OkStatus();
}

}  // namespace ruvo::kvstore
