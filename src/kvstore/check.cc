// The consistency check, and the page walk that rebuilds a missing free list.
#include <vector>

#include "common/format.h"
#include "kvstore/internal.h"

namespace ruvo::kvstore {

using internal::Corrupt;
using internal::kMaxDepth;
using internal::kMaxNesting;
using internal::TxState;
namespace fmt = format;

namespace {

// The role a page plays in a check, one byte per page in the `uses` vector; kUnused is zero, so a
// freshly built vector starts with every page unclaimed.
enum Use : uint8_t { kUnused = 0, kMeta, kFreelistBlock, kReachable, kFree };

// Anything other than the four named roles reads as "unused", so a corruption message can always
// name both claims on a page.
const char* UseName(uint8_t use) {
  switch (use) {
    case kMeta: return "meta";
    case kFreelistBlock: return "freelist block";
    case kReachable: return "reachable";
    case kFree: return "free";
    default: return "unused";
  }
}

// Walks every page reachable from the top-level bucket, marking the pages
// and checking the structure.
class Walker {
 public:
  // Both references are kept, so the TxState and the vector must outlive the Walker; the vector's
  // size (the high-water mark) is the bound that Mark enforces.
  Walker(const TxState& tx, std::vector<uint8_t>* uses) : tx_(tx), uses_(*uses) {}

  // Claims pages id through id + overflow inclusive: id 5 with overflow 2 marks 5, 6 and 7.
  // Claiming a page twice is corruption and names both roles. On failure, the pages already marked
  // stay marked.
  Status Mark(uint64_t id, uint64_t overflow, uint8_t use) {
    for (uint64_t i = id; i <= id + overflow; i++) {
      if (i >= uses_.size()) return Corrupt(i, "beyond the high-water mark");
      if (uses_[i] != kUnused) {
        return Corrupt(i, Sprintf("both %s and %s", UseName(uses_[i]), UseName(use)));
      }
      uses_[i] = use;
    }
    return OkStatus();
  }

  // A bucket: its tree of pages, or its inline image. `home` is the page
  // that holds the bucket's header: an inline image lives there, so its
  // faults are that page's.
  Status Bucket(uint64_t root, fmt::Bytes inline_image, int nesting, uint64_t home) {
    if (nesting > kMaxNesting) return Corrupt(root, "buckets nested too deep");
    State st;
    st.nesting = nesting;
    // Root 0 means the bucket is stored inline. Its image is checked as a leaf in place and no
    // page is marked, because the image lives inside `home`, which is already claimed.
    if (root == 0) {
      if (!fmt::NodePageFits(inline_image, fmt::kLeafPage)) {
        return Corrupt(home, "malformed inline bucket");
      }
      return Node(inline_image, home, 0, {}, {}, false, &st, true);
    }
    // Each bucket gets a fresh State, so leaf depth and key order are checked within one bucket
    // only.
    return Page(root, 0, {}, {}, false, &st);
  }

 private:
  // Shared by every page of one bucket's walk. leaf_depth stays -1 until the first leaf is seen.
  // prev is the last key seen in any leaf, so order is also checked across page boundaries.
  struct State {
    int nesting = 0;
    int leaf_depth = -1;
    bool has_prev = false;
    std::string_view prev;
  };

  Status Page(uint64_t id, int depth, std::string_view lower, std::string_view upper, bool has_upper,
              State* st) {
    if (depth > kMaxDepth) return Corrupt(id, "tree too deep");
    auto page = tx_.Page(id);
    if (!page.ok()) return page.error();
    fmt::PageHeader h = fmt::ReadPageHeader(*page);
    if (h.flags != fmt::kBranchPage && h.flags != fmt::kLeafPage) {
      return Corrupt(id, "not a branch or leaf page");
    }
    // Marking comes before reading elements, so a page reached a second time fails here and is not
    // walked again.
    if (Status s = Mark(id, h.overflow, kReachable); !s.ok()) return s;
    return Node(*page, id, depth, lower, upper, has_upper, st, false);
  }

  Status Node(fmt::Bytes page, uint64_t id, int depth, std::string_view lower,
              std::string_view upper, bool has_upper, State* st, bool inline_image) {
    fmt::PageHeader h = fmt::ReadPageHeader(page);
    const bool leaf = h.flags == fmt::kLeafPage;
    if (!fmt::NodePageFits(page, h.flags) || h.count > fmt::kMaxElementsPerPage) {
      return Corrupt(id, "elements do not fit the page");
    }
    if (!leaf && h.count == 0) return Corrupt(id, "branch page without elements");
    if (leaf) {
      if (st->leaf_depth >= 0 && st->leaf_depth != depth) {
        return Corrupt(id, "leaves at different depths");
      }
      st->leaf_depth = depth;
    }
    // Sums the header plus each element's fixed size, key and value. It is used only for the
    // quarter-page limit on inline buckets.
    size_t image_size = fmt::kPageHeaderSize;
    std::vector<fmt::Element> elems(h.count);
    for (uint32_t i = 0; i < h.count; i++) {
      fmt::Element& e = elems[i];
      bool ok = leaf ? fmt::ReadLeafElement(page, i, &e) : fmt::ReadBranchElement(page, i, &e);
      if (!ok) return Corrupt(id, Sprintf("element %d outside its page", i));
      if (e.key.size() > kMaxKeySize) return Corrupt(id, "key too large");
      if (i > 0 && !(elems[i - 1].key < e.key)) return Corrupt(id, "keys not ascending");
      // upper is exclusive: it is the next branch key of the parent.
      if (has_upper && !(e.key < upper)) return Corrupt(id, "key beyond its branch range");
      image_size += fmt::kElementSize + e.key.size() + e.value.size();
    }
    if (leaf) {
      for (const fmt::Element& e : elems) {
        // An empty lower bound means there is no lower bound.
        if (!lower.empty() && e.key < lower) return Corrupt(id, "key below its branch key");
        if (st->has_prev && !(st->prev < e.key)) return Corrupt(id, "keys not ascending");
        st->has_prev = true;
        st->prev = e.key;
        if ((e.flags & fmt::kBucketElement) == 0) continue;
        if (inline_image) return Corrupt(id, "inline bucket holds a nested bucket");
        if (Status s = Nested(id, e, st->nesting); !s.ok()) return s;
      }
      // This is the same quarter-page bound that Inlineable in commit.cc uses when deciding to
      // write a bucket inline.
      if (inline_image && image_size > tx_.page_size / 4) {
        return Corrupt(id, "inline bucket larger than a quarter page");
      }
      return OkStatus();
    }
    // Child i covers [key i, key i+1). The first child inherits the parent's lower bound and the
    // last inherits its upper bound. With keys "a" and "m" and no upper bound, child 0 gets
    // (lower, "m") and child 1 gets ("m", none).
    for (uint32_t i = 0; i < h.count; i++) {
      std::string_view lo = i == 0 ? lower : elems[i].key;
      bool has_hi = i + 1 < h.count || has_upper;
      std::string_view hi = i + 1 < h.count ? elems[i + 1].key : upper;
      if (Status s = Page(elems[i].child, depth + 1, lo, hi, has_hi, st); !s.ok()) return s;
    }
    return OkStatus();
  }

  // The element's value is a bucket header followed by the inline image, if any. Faults are
  // reported against page id, which holds the element.
  Status Nested(uint64_t id, const fmt::Element& e, int nesting) {
    if (e.value.size() < fmt::kBucketHeaderSize) return Corrupt(id, "bucket header too short");
    fmt::BucketHeader bh = fmt::ReadBucketHeader(fmt::AsBytes(e.value));
    fmt::Bytes image = fmt::AsBytes(e.value.substr(fmt::kBucketHeaderSize));
    return Bucket(bh.root, image, nesting + 1, id);
  }

  const TxState& tx_;
  std::vector<uint8_t>& uses_;
};

Status CheckHighWater(const TxState& t) {
  // high_water counts pages while limit counts bytes. With a limit of 40960 and 4096-byte pages,
  // high_water may be at most 10.
  if (t.meta.high_water > t.limit / t.page_size) {
    return Error(Sprintf("high-water mark %d beyond the end of the file", t.meta.high_water),
                 ErrorCode::kCorrupt);
  }
  return OkStatus();
}

}  // namespace

// Claims the meta pages first, then the freelist block and each page it lists, then every page of
// the tree. Any page below the high-water mark left unclaimed at the end is corruption.
Status Tx::Check() {
  TxState& t = *state_;
  if (!t.open) return internal::ErrTxClosed();
  if (Status s = CheckHighWater(t); !s.ok()) return s;
  std::vector<uint8_t> uses(t.meta.high_water, kUnused);
  Walker w(t, &uses);
  // An overflow of 1 claims both meta pages, 0 and 1.
  if (Status s = w.Mark(0, 1, kMeta); !s.ok()) return s;
  if (t.meta.freelist != fmt::kNoFreelist) {
    auto block = t.Page(t.meta.freelist);
    if (!block.ok()) return block.error();
    std::vector<uint64_t> ids;
    if (Status s = fmt::DecodeFreelist(*block, &ids); !s.ok()) return s;
    fmt::PageHeader h = fmt::ReadPageHeader(*block);
    if (Status s = w.Mark(t.meta.freelist, h.overflow, kFreelistBlock); !s.ok()) return s;
    for (uint64_t id : ids) {
      // Ids 0 and 1 are the meta pages.
      if (id < 2) return Corrupt(t.meta.freelist, Sprintf("freelist lists page %d", id));
      // A page that is both free and reachable fails as a double claim, whichever of the two
      // claims comes second.
      if (Status s = w.Mark(id, 0, kFree); !s.ok()) return s;
    }
  }
  if (Status s = w.Bucket(t.meta.root, {}, 0, 0); !s.ok()) return s;
  for (uint64_t id = 0; id < uses.size(); id++) {
    if (uses[id] == kUnused) return Corrupt(id, "neither reachable nor free");
  }
  return OkStatus();
}

// Builds a TxState by hand from the latest meta and walks only the meta pages and the tree, never
// the old freelist. Every unreached page from 2 up to the high-water mark becomes free, and that
// includes the old freelist block's own pages.
Status DB::Impl::RebuildFreelist() {
  const format::Meta meta = LatestMeta();
  TxState t;
  t.db = this;
  t.meta = meta;
  t.data = data;
  t.limit = std::min(file_size, mapped);
  t.page_size = page_size;
  if (Status s = CheckHighWater(t); !s.ok()) return s;
  std::vector<uint8_t> uses(meta.high_water, kUnused);
  Walker w(t, &uses);
  if (Status s = w.Mark(0, 1, kMeta); !s.ok()) return s;
  if (Status s = w.Bucket(meta.root, {}, 0, 0); !s.ok()) return s;
  std::vector<uint64_t> ids;
  for (uint64_t id = 2; id < uses.size(); id++) {
    if (uses[id] == kUnused) ids.push_back(id);
  }
  freelist.Reset(std::move(ids));
  freelist_overflow = 0;
  return OkStatus();
}

}  // namespace ruvo::kvstore
