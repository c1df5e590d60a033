// In-memory nodes, the free list, the transaction arenas and their large allocations.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvstore/internal.h"

namespace ruvo::kvstore::internal {

// ---- Large allocations ----

namespace {
// 2 MiB.
constexpr size_t kHugePage = size_t{2} << 20;
}

// Requests below 2 MiB use plain operator new. Larger ones are rounded up to a multiple of 2 MiB
// (3 MiB becomes 4 MiB), aligned to 2 MiB and advised for huge pages. FreeLarge must receive the
// same byte count to pick the matching release.
void* AllocateLarge(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: fine to be refused
  return p;
}

// The same 2 MiB threshold as AllocateLarge selects the deallocator that matches the allocation.
void FreeLarge(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

// ---- Freelist ----

uint64_t Freelist::Allocate(uint64_t n) {
  // Returns 0 when nothing fits, and never hands out ids below 2. One page takes the first id of
  // at least 2. A run takes the first n consecutive ids: with free_ {1,2,3,5,6,7} and n=3, id 1 is
  // skipped, the run 2,3 is too short, and 5 is returned with 5, 6 and 7 erased. This relies on
  // free_ being sorted.
  if (n == 0 || free_.empty()) return 0;
  if (n == 1) {
    for (size_t i = 0; i < free_.size(); i++) {
      if (free_[i] >= 2) {
        uint64_t id = free_[i];
        free_.erase(free_.begin() + static_cast<ptrdiff_t>(i));
        return id;
      }
    }
    return 0;
  }
  size_t run_start = 0;
  for (size_t i = 0; i < free_.size(); i++) {
    if (i == 0 || free_[i] != free_[i - 1] + 1) run_start = i;
    if (free_[run_start] < 2) {
      run_start = i + 1;
      continue;
    }
    if (i + 1 - run_start == n) {
      uint64_t id = free_[run_start];
      free_.erase(free_.begin() + static_cast<ptrdiff_t>(run_start),
                  free_.begin() + static_cast<ptrdiff_t>(i + 1));
      return id;
    }
  }
  return 0;
}

// Records overflow+1 ids under txid: first 10 with overflow 2 gives 10, 11 and 12. They stay
// unusable until Release covers that txid.
void Freelist::Free(uint64_t txid, uint64_t first, uint64_t overflow) {
  auto& ids = pending_[txid];
  for (uint64_t id = first; id <= first + overflow; id++) ids.push_back(id);
}

// pending_ is ordered by txid, so the loop takes every list up to txid and stops at the first
// later one. Merging the sorted released ids keeps free_ sorted, which the run search in Allocate
// depends on.
void Freelist::Release(uint64_t txid) {
  std::vector<uint64_t> released;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<uint64_t> merged;
  merged.reserve(free_.size() + released.size());
  std::merge(free_.begin(), free_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  free_ = std::move(merged);
}

// Counts pending ids as well as free ones.
uint64_t Freelist::Count() const {
  uint64_t n = free_.size();
  for (const auto& [txid, ids] : pending_) n += ids.size();
  return n;
}

// A sorted union of free and pending ids.
std::vector<uint64_t> Freelist::AllIds() const {
  std::vector<uint64_t> all = free_;
  for (const auto& [txid, ids] : pending_) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  return all;
}

// ---- PageArena ----

std::span<std::byte> PageArena::Allocate(size_t n) {
  // Chunks double from 256 KiB to 4 MiB (the fifth chunk on): small commits
  // keep a small arena, large ones get chunks big enough for huge pages.
  constexpr size_t kFirstChunk = size_t{256} << 10;
  constexpr size_t kDoublings = 4;
  // current_ only moves forward until Reset, so leftover space in a chunk it has passed is never
  // used again.
  while (current_ < chunks_.size() && chunks_[current_].size - chunks_[current_].used < n) {
    current_++;
  }
  if (current_ == chunks_.size()) {
    // Example: with two chunks, the next chunk is 256 KiB << 2 = 1 MiB. A request larger than the
    // scheduled size gets a chunk of exactly its own size.
    size_t size = std::max(n, kFirstChunk << std::min(chunks_.size(), kDoublings));
    chunks_.push_back({NewLargeBuffer(size), size, 0});
  }
  Chunk& c = chunks_[current_];
  std::span<std::byte> out(c.data.get() + c.used, n);
  c.used += n;
  return out;
}

// Keeps the first four chunks and marks them empty, which makes every span handed out before Reset
// reusable.
void PageArena::Reset() {
  constexpr size_t kKeep = 4;
  if (chunks_.size() > kKeep) chunks_.resize(kKeep);
  for (Chunk& c : chunks_) c.used = 0;
  current_ = 0;
}

// ---- Arena ----

std::span<std::byte> Arena::Allocate(size_t n) {
  // Blocks start small for the common one-put transaction and double up to
  // 4 MiB for large ones.
  constexpr size_t kFirstBlock = size_t{64} * 1024, kLastBlock = size_t{4} << 20;
  // Requests above 16 KiB (a quarter of 64 KiB) get their own buffer and leave the current block
  // untouched. Otherwise a new block of 64 KiB, 128 KiB and so on up to 4 MiB replaces a short
  // one, and the old block's leftover space is abandoned.
  if (n > kFirstBlock / 4) {
    blocks_.push_back(NewLargeBuffer(n));
    return {blocks_.back().get(), n};
  }
  if (left_ < n) {
    size_t size = std::max(next_block_, kFirstBlock);
    next_block_ = std::min(size * 2, kLastBlock);
    blocks_.push_back(NewLargeBuffer(size));
    cur_ = blocks_.back().get();
    left_ = size;
  }
  std::span<std::byte> out(cur_, n);
  cur_ += n;
  left_ -= n;
  return out;
}

std::string_view Arena::Copy(std::string_view s) {
  // An empty string returns an empty view without allocating.
  if (s.empty()) return {};
  auto out = Allocate(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return {reinterpret_cast<const char*>(out.data()), s.size()};
}

// ---- Node ----

size_t Node::Size() const {
  // Counts the header, one element per inode and all keys. Values count only on leaves, since
  // branch pages store child ids in their elements.
  size_t size = format::kPageHeaderSize + format::kElementSize * inodes.size();
  for (const Inode& in : inodes) size += in.key.size() + (leaf ? in.value.size() : 0);
  return size;
}

size_t Node::LowerBound(std::string_view key) const {
  // Appends are the common case (sequence-numbered keys): try the end first.
  if (inodes.empty() || inodes.back().key < key) return inodes.size();
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  return static_cast<size_t>(it - inodes.begin());
}

// Looks up by old_key, so a renamed key keeps its slot. An existing slot is overwritten in place.
// An insert that is not at the end sets middle_insert. Keeping new_key in order is left to the
// caller.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child, uint32_t flags) {
  size_t i = LowerBound(old_key);
  if (i == inodes.size() || inodes[i].key != old_key) {
    if (i < inodes.size()) middle_insert = true;
    inodes.insert(inodes.begin() + static_cast<ptrdiff_t>(i), Inode{});
  }
  Inode& in = inodes[i];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.child = child;
}

// A missing key is a no-op. A removal marks the node unbalanced.
void Node::Del(std::string_view key) {
  size_t i = LowerBound(key);
  if (i == inodes.size() || inodes[i].key != key) return;
  inodes.erase(inodes.begin() + static_cast<ptrdiff_t>(i));
  unbalanced = true;
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

// Elements follow the header, and the data follows all elements. Each pos is relative to its own
// element: with two inodes, the first pos is 2 * kElementSize. Leaf elements hold flags, pos, key
// size and value size; branch elements hold pos, key size and the child id.
void Node::Encode(format::MutableBytes out, uint64_t id, uint32_t overflow) const {
  using namespace format;
  WritePageHeader(
      out, {id, leaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(inodes.size()), overflow});
  size_t elem = kPageHeaderSize;
  size_t data = kPageHeaderSize + kElementSize * inodes.size();
  for (const Inode& in : inodes) {
    uint32_t pos = static_cast<uint32_t>(data - elem);
    if (leaf) {
      Store32(out, elem, in.flags);
      Store32(out, elem + 4, pos);
      Store32(out, elem + 8, static_cast<uint32_t>(in.key.size()));
      Store32(out, elem + 12, static_cast<uint32_t>(in.value.size()));
      StoreBytes(out, data, in.key);
      StoreBytes(out, data + in.key.size(), in.value);
      data += in.key.size() + in.value.size();
    } else {
      Store32(out, elem, pos);
      Store32(out, elem + 4, static_cast<uint32_t>(in.key.size()));
      Store64(out, elem + 8, in.child);
      StoreBytes(out, data, in.key);
      data += in.key.size();
    }
    elem += kElementSize;
  }
  // The rest of the block: buffers are not cleared beforehand.
  if (data < out.size()) std::memset(out.data() + data, 0, out.size() - data);
}

}  // namespace ruvo::kvstore::internal
