// Buckets: lookups over pages and materialized nodes, and the write operations.
#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "kvstore/internal.h"

namespace ruvo::kvstore {

using internal::BucketState;
using internal::Inode;
using internal::Node;
namespace fmt = format;

namespace internal {

Status ErrTxClosed() { return Error(std::string(kErrTxClosed)); }
Status ErrNotWritable() { return Error(std::string(kErrTxNotWritable)); }
Error Corrupt(uint64_t page, std::string_view what) {
  return Error(Sprintf("page %d: %s", page, what), ErrorCode::kCorrupt);
}

bool ElementAt(const Level& l, uint32_t i, fmt::Element* e) {
  if (l.node != nullptr) {
    const Inode& in = l.node->inodes[i];
    e->flags = in.flags;
    e->key = in.key;
    e->value = in.value;
    e->child = in.child;
    return true;
  }
  return l.leaf ? fmt::ReadLeafElement(l.page, i, e) : fmt::ReadBranchElement(l.page, i, e);
}

Result<uint32_t> Search(const Level& l, std::string_view key, bool* equal) {
  *equal = false;
  if (l.node != nullptr) {
    size_t i = l.node->LowerBound(key);
    *equal = i < l.node->inodes.size() && l.node->inodes[i].key == key;
    return static_cast<uint32_t>(i);
  }
  uint32_t lo = 0, hi = l.count;
  fmt::Element e;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (!ElementAt(l, mid, &e)) {
      // One damaged element must not hide the others of its page: look at
      // every element that can be read, in order.
      for (uint32_t i = 0; i < l.count; i++) {
        if (!ElementAt(l, i, &e)) continue;
        int c = e.key.compare(key);
        if (c >= 0) {
          *equal = c == 0;
          return i;
        }
      }
      return l.count;
    }
    int c = e.key.compare(key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) *equal = true;
      hi = mid;
      if (c == 0) break;
    }
  }
  if (*equal) return hi;
  return lo;
}

namespace {

// Asks for the element array of a mapped page at once: the binary search
// then waits for one key at a time instead of an element and a key.
void PrefetchElements(fmt::Bytes page, uint32_t count) {
  constexpr size_t kLine = 64;
  size_t end = std::min(page.size(), fmt::kPageHeaderSize + fmt::kElementSize * size_t{count});
  for (size_t at = kLine; at < end; at += kLine) __builtin_prefetch(page.data() + at);
}

}  // namespace

Result<fmt::Bytes> TxState::Page(uint64_t id) const {
  const uint64_t p = page_size;
  if (id >= meta.high_water || id >= limit / p) return Corrupt(id, "page id beyond the file");
  fmt::Bytes first(data + id * p, p);
  fmt::PageHeader h = fmt::ReadPageHeader(first);
  if (h.id != id) return Corrupt(id, "page id field does not match its position");
  uint64_t pages = uint64_t{h.overflow} + 1;
  if (pages > limit / p - id) return Corrupt(id, "overflow beyond the file");
  return fmt::Bytes(data + id * p, pages * p);
}

Result<fmt::Bytes> BucketState::NodePage(uint64_t id) {
  fmt::Bytes page;
  if (id == 0 && root == 0) {
    page = inline_page;
  } else {
    auto r = tx->Page(id);
    if (!r.ok()) return r.error();
    page = *r;
  }
  uint16_t flags = fmt::Load16(page, 8);
  if (!fmt::NodePageFits(page, flags == fmt::kBranchPage ? fmt::kBranchPage : fmt::kLeafPage)) {
    return Corrupt(PageName(id), "not a well-formed branch or leaf page");
  }
  return page;
}

Result<Node*> BucketState::MaterializeNode(uint64_t id, Node* parent, std::string_view key) {
  if (auto it = nodes.find(id); it != nodes.end()) return it->second;
  auto page = NodePage(id);
  if (!page.ok()) return page.error();
  fmt::PageHeader h = fmt::ReadPageHeader(*page);
  auto n = std::make_unique<Node>();
  n->bucket = this;
  n->parent = parent;
  n->leaf = h.flags == fmt::kLeafPage;
  n->page_id = id;
  n->overflow = (id == 0 && root == 0) ? 0 : h.overflow;
  n->inodes.resize(h.count);
  for (uint32_t i = 0; i < h.count; i++) {
    fmt::Element e;
    bool ok = n->leaf ? fmt::ReadLeafElement(*page, i, &e) : fmt::ReadBranchElement(*page, i, &e);
    if (!ok) return Corrupt(PageName(id), "element outside its page");
    n->inodes[i] = Inode{e.flags, e.child, e.key, e.value};
  }
  n->key = parent != nullptr ? key : (n->inodes.empty() ? std::string_view() : n->inodes[0].key);
  Node* raw = n.get();
  node_store.push_back(std::move(n));
  nodes[id] = raw;
  if (parent != nullptr) {
    parent->children.push_back(raw);
  } else {
    root_node = raw;
  }
  return raw;
}

Result<Node*> BucketState::ChildNode(Node* n, size_t index) {
  const Inode& in = n->inodes[index];
  return MaterializeNode(in.child, n, in.key);
}

Result<Node*> BucketState::LeafFor(std::string_view key) {
  auto r = root_node != nullptr ? Result<Node*>(root_node) : MaterializeNode(root, nullptr, {});
  if (!r.ok()) return r.error();
  Node* n = *r;
  for (size_t depth = 0; !n->leaf; depth++) {
    if (depth >= kMaxDepth) return Corrupt(n->page_id, "tree too deep");
    if (n->inodes.empty()) return Corrupt(n->page_id, "branch page without elements");
    size_t i = n->LowerBound(key);
    if (i == n->inodes.size() || n->inodes[i].key != key) {
      if (i > 0) i--;
    }
    auto c = ChildNode(n, i);
    if (!c.ok()) return c.error();
    n = *c;
  }
  return n;
}

Result<bool> BucketState::Find(std::string_view key, uint32_t* flags, std::string_view* value,
                               uint64_t* page) {
  Level l;
  uint64_t id = root;
  for (size_t depth = 0;; depth++) {
    if (depth >= kMaxDepth) return Corrupt(id, "tree too deep");
    l.node = nullptr;
    l.id = PageName(id);
    if (!nodes.empty()) {
      if (auto it = nodes.find(id); it != nodes.end()) l.node = it->second;
    }
    if (l.node != nullptr) {
      l.leaf = l.node->leaf;
      l.count = static_cast<uint32_t>(l.node->inodes.size());
    } else {
      auto page = NodePage(id);
      if (!page.ok()) return page.error();
      l.page = *page;
      fmt::PageHeader h = fmt::ReadPageHeader(l.page);
      l.leaf = h.flags == fmt::kLeafPage;
      l.count = h.count;
      PrefetchElements(l.page, l.count);
    }
    bool equal = false;
    auto i = Search(l, key, &equal);
    if (!i.ok()) return i.error();
    fmt::Element e;
    if (l.leaf) {
      if (!equal) return false;
      if (!ElementAt(l, *i, &e)) return Corrupt(l.id, "element outside its page");
      *flags = e.flags;
      *value = e.value;
      if (page != nullptr) *page = l.node != nullptr ? PageName(l.node->page_id) : l.id;
      return true;
    }
    if (l.count == 0) return Corrupt(id, "branch page without elements");
    uint32_t idx = *i;
    if (!equal && idx > 0) idx--;
    if (idx >= l.count) idx = l.count - 1;
    if (!ElementAt(l, idx, &e)) return Corrupt(l.id, "element outside its page");
    id = e.child;
  }
}

bool BucketState::Changed() const {
  if (dirty || !nodes.empty()) return true;
  for (const auto& [name, child] : children) {
    if (child->internal_state()->Changed()) return true;
  }
  return false;
}

Status BucketState::CheckOpen() const {
  if (!tx->open) return ErrTxClosed();
  if (deleted) return Error(std::string(kErrBucketNotFound), ErrorCode::kNotFound);
  return OkStatus();
}

Status BucketState::CheckWritable() const {
  if (Status s = CheckOpen(); !s.ok()) return s;
  if (!tx->writable) return ErrNotWritable();
  return OkStatus();
}

}  // namespace internal

Bucket::Bucket(Tx* tx, Bucket* parent) : tx_(tx), state_(std::make_unique<BucketState>()) {
  state_->self = this;
  state_->tx = tx->state_.get();
  state_->parent = parent != nullptr ? parent->state_.get() : nullptr;
}

Bucket::~Bucket() = default;

bool Bucket::writable() const { return state_->tx->writable; }

Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) {
  if (Status s = state_->CheckOpen(); !s.ok()) return s.error();
  uint32_t flags = 0;
  std::string_view value;
  auto found = state_->Find(key, &flags, &value);
  if (!found.ok()) return found.error();
  if (!*found || (flags & fmt::kBucketElement) != 0) return std::optional<std::string_view>();
  return std::optional<std::string_view>(value);
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  BucketState& b = *state_;
  if (Status s = b.CheckWritable(); !s.ok()) return s;
  if (key.empty()) return Error(std::string(kErrKeyRequired));
  if (key.size() > kMaxKeySize) return Error(std::string(kErrKeyTooLarge));
  if (value.size() > kMaxValueSize) return Error(std::string(kErrValueTooLarge));
  auto leaf = b.LeafFor(key);
  if (!leaf.ok()) return leaf.error();
  Node* n = *leaf;
  size_t i = n->LowerBound(key);
  if (i < n->inodes.size() && n->inodes[i].key == key &&
      (n->inodes[i].flags & fmt::kBucketElement) != 0) {
    return Error(std::string(kErrIncompatibleValue));
  }
  auto& arena = b.tx->arena;
  Inode in{0, 0, {}, arena.Copy(value)};
  if (i < n->inodes.size() && n->inodes[i].key == key) {
    in.key = n->inodes[i].key;
    n->inodes[i] = in;
  } else {
    in.key = arena.Copy(key);
    if (i < n->inodes.size()) n->middle_insert = true;
    n->inodes.insert(n->inodes.begin() + static_cast<ptrdiff_t>(i), in);
  }
  return OkStatus();
}

Status Bucket::Delete(std::string_view key) {
  BucketState& b = *state_;
  if (Status s = b.CheckWritable(); !s.ok()) return s;
  uint32_t flags = 0;
  std::string_view value;
  auto found = b.Find(key, &flags, &value);
  if (!found.ok()) return found.error();
  if (!*found) return OkStatus();
  if ((flags & fmt::kBucketElement) != 0) return Error(std::string(kErrIncompatibleValue));
  auto leaf = b.LeafFor(key);
  if (!leaf.ok()) return leaf.error();
  (*leaf)->Del(key);
  return OkStatus();
}

Result<Bucket*> Bucket::OpenBucket(std::string_view name) {
  BucketState& b = *state_;
  if (Status s = b.CheckOpen(); !s.ok()) return s.error();
  if (auto it = b.children.find(name); it != b.children.end()) return it->second.get();
  if (name.empty()) return static_cast<Bucket*>(nullptr);
  uint32_t flags = 0;
  std::string_view value;
  uint64_t home = 0;
  auto found = b.Find(name, &flags, &value, &home);
  if (!found.ok()) return found.error();
  if (!*found || (flags & fmt::kBucketElement) == 0) return static_cast<Bucket*>(nullptr);
  if (value.size() < fmt::kBucketHeaderSize) {
    return Error(Sprintf("page %d: bucket %q: header too short", home, name), ErrorCode::kCorrupt);
  }
  fmt::BucketHeader h = fmt::ReadBucketHeader(fmt::AsBytes(value));
  std::unique_ptr<Bucket> child(new Bucket(tx_, this));
  BucketState& c = *child->state_;
  c.root = h.root;
  c.sequence = h.sequence;
  c.home_page = home;
  if (h.root == 0) {
    c.inline_page = fmt::AsBytes(value.substr(fmt::kBucketHeaderSize));
    if (!fmt::NodePageFits(c.inline_page, fmt::kLeafPage)) {
      return Error(Sprintf("page %d: bucket %q: malformed inline page", home, name),
                   ErrorCode::kCorrupt);
    }
  }
  Bucket* raw = child.get();
  b.children.emplace(std::string(name), std::move(child));
  return raw;
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  BucketState& b = *state_;
  if (Status s = b.CheckWritable(); !s.ok()) return s.error();
  if (name.empty()) return Error(std::string(kErrBucketNameRequired));
  if (name.size() > kMaxKeySize) return Error(std::string(kErrKeyTooLarge));
  uint32_t flags = 0;
  std::string_view value;
  auto found = b.Find(name, &flags, &value);
  if (!found.ok()) return found.error();
  if (*found) {
    if ((flags & fmt::kBucketElement) != 0) return Error(std::string(kErrBucketExists));
    return Error(std::string(kErrIncompatibleValue));
  }
  auto leaf = b.LeafFor(name);
  if (!leaf.ok()) return leaf.error();
  auto& arena = b.tx->arena;
  auto image = arena.Allocate(fmt::kInlineEmptyBucketSize);
  std::memset(image.data(), 0, image.size());
  fmt::WritePageHeader(image.subspan(fmt::kBucketHeaderSize), {0, fmt::kLeafPage, 0, 0});
  std::string_view k = arena.Copy(name);
  (*leaf)->Put(k, k, fmt::AsString(image), 0, fmt::kBucketElement);
  auto opened = OpenBucket(name);
  if (!opened.ok()) return opened.error();
  (*opened)->state_->dirty = true;
  return *opened;
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (Status s = state_->CheckWritable(); !s.ok()) return s.error();
  if (name.empty()) return Error(std::string(kErrBucketNameRequired));
  auto opened = OpenBucket(name);
  if (!opened.ok() || *opened != nullptr) return opened;
  return CreateBucket(name);
}

namespace {
void MarkDeleted(BucketState* b) {
  b->deleted = true;
  for (auto& [name, child] : b->children) MarkDeleted(child->internal_state());
}
}  // namespace

Status Bucket::DeleteBucket(std::string_view name) {
  BucketState& b = *state_;
  if (Status s = b.CheckWritable(); !s.ok()) return s;
  uint32_t flags = 0;
  std::string_view value;
  auto found = b.Find(name, &flags, &value);
  if (!found.ok()) return found.error();
  if (!*found) return Error(std::string(kErrBucketNotFound), ErrorCode::kNotFound);
  if ((flags & fmt::kBucketElement) == 0) return Error(std::string(kErrIncompatibleValue));
  auto child = OpenBucket(name);
  if (!child.ok()) return child.error();
  if (Status s = internal::FreeBucketPages((*child)->state_.get()); !s.ok()) return s;
  auto it = b.children.find(name);
  MarkDeleted(it->second->internal_state());
  b.tx->graveyard.push_back(std::move(it->second));
  b.children.erase(it);
  auto leaf = b.LeafFor(name);
  if (!leaf.ok()) return leaf.error();
  (*leaf)->Del(name);
  return OkStatus();
}

Result<uint64_t> Bucket::NextSequence() {
  if (Status s = state_->CheckWritable(); !s.ok()) return s.error();
  state_->dirty = true;
  return ++state_->sequence;
}

uint64_t Bucket::Sequence() const { return state_->sequence; }

uint64_t Bucket::RootPage() const { return state_->root; }

Status Bucket::SetSequence(uint64_t value) {
  if (Status s = state_->CheckWritable(); !s.ok()) return s;
  state_->dirty = true;
  state_->sequence = value;
  return OkStatus();
}

Status Bucket::ForEach(
    const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn) {
  if (Status s = state_->CheckOpen(); !s.ok()) return s;
  Cursor c = NewCursor();
  for (c.First(); c.valid(); c.Next()) {
    std::optional<std::string_view> value;
    if (!c.is_bucket()) value = c.value();
    if (Status s = fn(c.key(), value); !s.ok()) return s;
  }
  return c.status();
}

}  // namespace ruvo::kvstore
