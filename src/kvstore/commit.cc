// The tree-shaping steps of a commit: merging under-filled nodes, writing
// nested buckets (inline or paged) and splitting and writing nodes; and
// freeing the pages of a deleted bucket.
#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "kvstore/internal.h"

namespace ruvo::kvstore::internal {
namespace fmt = format;

namespace {

// Removes every occurrence of the pointer. Elements are left untouched.
void RemoveChild(Node* parent, Node* child) {
  auto& c = parent->children;
  c.erase(std::remove(c.begin(), c.end(), child), c.end());
}

// Only a node that was written to a page frees pages and leaves the page-to-node map. The node
// itself stays in node_store, flagged dead so that Rebalance and SpillNode skip it.
void Discard(BucketState* b, Node* n) {
  if (n->page_id != 0) {
    b->tx->FreePages(n->page_id, n->overflow);
    b->nodes.erase(n->page_id);
  }
  n->dead = true;
}

// Moves `from`'s elements to the end of `to`, with their materialized children.
void MoveInto(BucketState* b, Node* from, Node* to) {
  // For a branch, materialized children are reparented so that a later spill writes them under
  // `to`. Unmaterialized children travel only as page ids inside the copied inodes. middle_insert
  // makes Split fill `to` to half a page.
  for (const Inode& in : from->inodes) {
    if (!from->leaf) {
      if (auto it = b->nodes.find(in.child); it != b->nodes.end()) {
        Node* child = it->second;
        RemoveChild(from, child);
        child->parent = to;
        to->children.push_back(child);
      }
    }
    to->inodes.push_back(in);
  }
  from->inodes.clear();
  to->middle_insert = true;
}

Status RebalanceNode(BucketState* b, Node* n) {
  // The flag is cleared first, so a recursive call that reaches this node again returns at once.
  if (n->dead || !n->unbalanced) return OkStatus();
  n->unbalanced = false;
  const size_t threshold = b->tx->page_size / 4;
  const size_t min_keys = n->leaf ? 1 : 2;
  // A node is left alone when it is over a quarter page and holds more than 1 element (leaf) or 2
  // (branch).
  if (n->Size() > threshold && n->inodes.size() > min_keys) return OkStatus();

  if (n->parent == nullptr) {
    // A root branch with one child is replaced by that child.
    while (!n->leaf && n->inodes.size() == 1) {
      auto c = b->ChildNode(n, 0);
      if (!c.ok()) return c.error();
      Node* child = *c;
      n->leaf = child->leaf;
      n->inodes = std::move(child->inodes);
      n->children = std::move(child->children);
      for (Node* gc : n->children) gc->parent = n;
      n->middle_insert = true;
      Discard(b, child);
    }
    // A branch root that has lost all its elements becomes an empty leaf.
    if (!n->leaf && n->inodes.empty()) n->leaf = true;
    return OkStatus();
  }

  Node* parent = n->parent;
  // An empty non-root node is removed from its parent and freed. The parent is then rebalanced,
  // because it has lost an element.
  if (n->inodes.empty()) {
    parent->Del(n->key);
    RemoveChild(parent, n);
    Discard(b, n);
    return RebalanceNode(b, parent);
  }

  size_t index = parent->LowerBound(n->key);
  // A parent with fewer than two children offers no sibling to merge with.
  if (parent->inodes.size() < 2) return OkStatus();
  // The first child absorbs its right sibling; any other child is absorbed into its left sibling.
  // Either way the right-hand node of the pair leaves the parent, so the surviving node keeps its
  // own parent key.
  if (index == 0) {
    auto s = b->ChildNode(parent, 1);
    if (!s.ok()) return s.error();
    Node* target = *s;
    if (target->leaf != n->leaf) return Corrupt(target->page_id, "leaves at different depths");
    MoveInto(b, target, n);
    parent->Del(target->key);
    RemoveChild(parent, target);
    Discard(b, target);
  } else {
    auto s = b->ChildNode(parent, index - 1);
    if (!s.ok()) return s.error();
    Node* target = *s;
    if (target->leaf != n->leaf) return Corrupt(target->page_id, "leaves at different depths");
    MoveInto(b, n, target);
    parent->Del(n->key);
    RemoveChild(parent, n);
    Discard(b, n);
  }
  return RebalanceNode(b, parent);
}

// Splits `n` into nodes that fit a page: pages are filled to half a page, or
// to a whole one when the node only grew at its end (sequential inserts
// would otherwise leave every page half empty), with at least 2 elements each.
std::vector<Node*> Split(BucketState* b, Node* n) {
  const size_t page = b->tx->page_size;
  const size_t count = n->inodes.size();
  // Branch elements count only their key, because their value is not encoded.
  auto elem_size = [n](const Inode& in) {
    return fmt::kElementSize + in.key.size() + (n->leaf ? in.value.size() : 0);
  };
  size_t total = n->Size();
  // The same rule as the loop's exit test: no split while the count fits a page and there are at
  // most 4 elements or the total is under a page.
  if (count <= fmt::kMaxElementsPerPage && (count <= 4 || total < page)) return {n};

  const size_t threshold = n->middle_insert ? page / 2 : page;
  std::vector<std::pair<size_t, size_t>> groups;
  size_t start = 0;
  size_t remaining = total;  // header plus the elements from `start` on
  while (true) {
    size_t left = count - start;
    if (left <= fmt::kMaxElementsPerPage && (left <= 4 || remaining < page)) break;
    size_t size = fmt::kPageHeaderSize;
    size_t i = start;
    // Stopping at i + 2 leaves at least two elements for the following group.
    for (; i + 2 < count; i++) {  // at least two elements are left for the next page
      size_t es = elem_size(n->inodes[i]);
      // Each group takes at least two elements before the threshold can end it. With 1000-byte
      // elements and threshold 2048, two elements are taken, and then kPageHeaderSize plus 3000
      // exceeds 2048, so the group holds 2.
      if (i - start >= 2 && size + es > threshold) break;
      if (i - start >= fmt::kMaxElementsPerPage) break;
      size += es;
    }
    groups.emplace_back(start, i);
    // Only the group's element bytes leave `remaining`; the header stays counted, as it belongs to
    // the next page.
    remaining -= size - fmt::kPageHeaderSize;
    start = i;
  }
  groups.emplace_back(start, count);
  if (groups.size() == 1) return {n};

  // Splitting the root puts a new branch above it. The branch has no elements yet: SpillNode adds
  // one for each piece. node_store owns the new node.
  if (n->parent == nullptr) {
    auto root = std::make_unique<Node>();
    root->bucket = b;
    root->leaf = false;
    root->children.push_back(n);
    n->parent = root.get();
    b->node_store.push_back(std::move(root));
  }
  std::vector<Node*> out;
  out.push_back(n);
  // Siblings take groups 1 onward and start with page id 0 and an empty key.
  for (size_t g = 1; g < groups.size(); g++) {
    auto sib = std::make_unique<Node>();
    sib->bucket = b;
    sib->leaf = n->leaf;
    sib->parent = n->parent;
    sib->inodes.assign(n->inodes.begin() + static_cast<ptrdiff_t>(groups[g].first),
                       n->inodes.begin() + static_cast<ptrdiff_t>(groups[g].second));
    n->parent->children.push_back(sib.get());
    out.push_back(sib.get());
    b->node_store.push_back(std::move(sib));
  }
  // Truncation must come after the copies above, which read from n's inodes.
  n->inodes.resize(groups[0].second);
  return out;
}

Status SpillNode(BucketState* b, Node* n) {
  if (n->spilled) return OkStatus();
  // Children are spilled first. The list is copied because splitting a child appends siblings to
  // n->children during the loop.
  std::vector<Node*> children = n->children;
  for (Node* c : children) {
    if (c->dead) continue;
    if (Status s = SpillNode(b, c); !s.ok()) return s;
  }
  n->children.clear();
  TxState* tx = b->tx;
  for (Node* node : Split(b, n)) {
    if (node->page_id != 0) {
      tx->FreePages(node->page_id, node->overflow);
      node->page_id = 0;
    }
    size_t size = node->Size();
    uint64_t pages = fmt::NodePages(size, tx->page_size);
    auto id = tx->Allocate(pages);
    if (!id.ok()) return id.error();
    node->page_id = *id;
    node->overflow = static_cast<uint32_t>(pages - 1);
    // overflow is the page count minus one, matching Mark's inclusive range in the checker.
    node->Encode(tx->NewDirtyBlock(*id, pages), *id, node->overflow);
    node->spilled = true;
    if (node->parent != nullptr) {
      std::string_view first = node->inodes.empty() ? node->key : node->inodes[0].key;
      // The parent knows the node by its old key. A new sibling has an empty key, so the Put adds
      // a new parent element under the sibling's first key, and the node is known by that first
      // key from then on.
      std::string_view old_key = node->key.empty() ? first : node->key;
      node->parent->Put(old_key, first, {}, node->page_id, 0);
      node->key = first;
    }
  }
  // A split of the root made a new root above it, which needs writing too.
  if (n->parent != nullptr && n->parent->page_id == 0 && !n->parent->spilled) {
    return SpillNode(b, n->parent);
  }
  return OkStatus();
}

Status MaterializeRoot(BucketState* b) {
  if (b->root_node != nullptr) return OkStatus();
  auto r = b->MaterializeNode(b->root, nullptr, {});
  return r.ok() ? OkStatus() : Status(r.error());
}

// A bucket is inlined only when its root is a materialized leaf with no nested buckets and fits a
// quarter page.
bool Inlineable(const BucketState* b) {
  const Node* r = b->root_node;
  if (r == nullptr || !r->leaf) return false;
  for (const Inode& in : r->inodes) {
    if ((in.flags & fmt::kBucketElement) != 0) return false;
  }
  return r->Size() <= b->tx->page_size / 4;
}

// Frees the pages of a bucket tree that no node of this transaction covers.
Status FreeRawTree(TxState* tx, uint64_t root, fmt::Bytes inline_page, int depth);

// Frees the page and its overflow, then walks its elements as an image with root 0. depth grows by
// two for each tree level, and the kMaxNesting bound applies to that count.
Status FreeRawPage(TxState* tx, uint64_t id, int depth) {
  if (depth > kMaxNesting) return Corrupt(id, "tree too deep");
  auto page = tx->Page(id);
  if (!page.ok()) return page.error();
  fmt::PageHeader h = fmt::ReadPageHeader(*page);
  // Any flag other than a branch is validated as a leaf layout.
  if (!fmt::NodePageFits(*page, h.flags == fmt::kBranchPage ? fmt::kBranchPage : fmt::kLeafPage)) {
    return Corrupt(id, "not a well-formed branch or leaf page");
  }
  tx->FreePages(id, h.overflow);
  return FreeRawTree(tx, 0, *page, depth + 1);
}

// Walks the elements of one page image: frees children of a branch and the
// trees of nested buckets of a leaf.
Status FreeRawTree(TxState* tx, uint64_t root, fmt::Bytes page, int depth) {
  if (depth > kMaxNesting) return Corrupt(root, "tree too deep");
  // A nonzero root is a page to free; root 0 means `page` is an image already at hand.
  if (root != 0) return FreeRawPage(tx, root, depth);
  fmt::PageHeader h = fmt::ReadPageHeader(page);
  for (uint32_t i = 0; i < h.count; i++) {
    fmt::Element e;
    if (h.flags == fmt::kBranchPage) {
      if (!fmt::ReadBranchElement(page, i, &e)) return Corrupt(h.id, "element outside its page");
      if (Status s = FreeRawPage(tx, e.child, depth + 1); !s.ok()) return s;
    } else {
      if (!fmt::ReadLeafElement(page, i, &e)) return Corrupt(h.id, "element outside its page");
      if ((e.flags & fmt::kBucketElement) == 0) continue;
      if (e.value.size() < fmt::kBucketHeaderSize) return Corrupt(h.id, "bucket header too short");
      fmt::BucketHeader bh = fmt::ReadBucketHeader(fmt::AsBytes(e.value));
      fmt::Bytes image = fmt::AsBytes(e.value.substr(fmt::kBucketHeaderSize));
      // An inline image is checked before its elements are read.
      if (bh.root == 0 && !fmt::NodePageFits(image, fmt::kLeafPage)) {
        return Corrupt(h.id, "malformed inline bucket");
      }
      if (Status s = FreeRawTree(tx, bh.root, image, depth + 1); !s.ok()) return s;
    }
  }
  return OkStatus();
}

Status FreeNodeTree(BucketState* b, Node* n, int depth);

// A nested bucket opened in this transaction is freed through its own state, which may hold
// materialized nodes. Otherwise its stored header is followed. Page 0 is named because no page id
// is known here.
Status FreeNested(BucketState* b, const Inode& in, int depth) {
  if (auto it = b->children.find(in.key); it != b->children.end()) {
    return FreeBucketPages(it->second->internal_state());
  }
  if (in.value.size() < fmt::kBucketHeaderSize) return Corrupt(0, "bucket header too short");
  fmt::BucketHeader bh = fmt::ReadBucketHeader(fmt::AsBytes(in.value));
  fmt::Bytes image = fmt::AsBytes(in.value.substr(fmt::kBucketHeaderSize));
  if (bh.root == 0 && !fmt::NodePageFits(image, fmt::kLeafPage)) {
    return Corrupt(0, "malformed inline bucket");
  }
  return FreeRawTree(b->tx, bh.root, image, depth + 1);
}

// A branch child already materialized is freed through its node; otherwise it is freed from its
// raw page.
Status FreeNodeTree(BucketState* b, Node* n, int depth) {
  if (depth > kMaxNesting) return Corrupt(n->page_id, "tree too deep");
  if (n->page_id != 0) b->tx->FreePages(n->page_id, n->overflow);
  for (const Inode& in : n->inodes) {
    if (n->leaf) {
      if ((in.flags & fmt::kBucketElement) == 0) continue;
      if (Status s = FreeNested(b, in, depth); !s.ok()) return s;
    } else if (auto it = b->nodes.find(in.child); it != b->nodes.end()) {
      if (Status s = FreeNodeTree(b, it->second, depth + 1); !s.ok()) return s;
    } else {
      if (Status s = FreeRawPage(b->tx, in.child, depth + 1); !s.ok()) return s;
    }
  }
  return OkStatus();
}

}  // namespace

Status FreeBucketPages(BucketState* b) {
  // Materializing first guarantees that root_node is set for the walk.
  if (Status s = MaterializeRoot(b); !s.ok()) return s;
  return FreeNodeTree(b, b->root_node, 0);
}

Status Rebalance(BucketState* b) {
  // Child buckets are rebalanced before this bucket's own nodes.
  for (auto& [name, child] : b->children) {
    if (Status s = Rebalance(child->internal_state()); !s.ok()) return s;
  }
  // The candidates are collected first, so the merging below does not walk node_store while
  // changing it.
  std::vector<Node*> list;
  for (auto& n : b->node_store) {
    if (!n->dead && n->unbalanced) list.push_back(n.get());
  }
  for (Node* n : list) {
    if (Status s = RebalanceNode(b, n); !s.ok()) return s;
  }
  return OkStatus();
}

Status SpillBucket(BucketState* b) {
  TxState* tx = b->tx;
  // Each changed child bucket is written first and its new header is put into this bucket's leaf,
  // so that this bucket's spill writes the updated element.
  for (auto& [name, child_bucket] : b->children) {
    BucketState* child = child_bucket->internal_state();
    if (!child->Changed()) continue;
    std::string_view value;
    if (Status s = MaterializeRoot(child); !s.ok()) return s;
    if (Inlineable(child)) {
      Node* r = child->root_node;
      size_t size = r->Size();
      auto buf = tx->arena.Allocate(fmt::kBucketHeaderSize + size);
      // The buffer is zeroed before the header and the image are written into it.
      std::memset(buf.data(), 0, buf.size());
      fmt::WriteBucketHeader(buf, {0, child->sequence});
      r->Encode(buf.subspan(fmt::kBucketHeaderSize), 0, 0);
      // An inlined bucket no longer needs its own root page, so that page is freed and the
      // bucket's root becomes 0.
      if (r->page_id != 0) {
        tx->FreePages(r->page_id, r->overflow);
        child->nodes.erase(r->page_id);
        r->page_id = 0;
      }
      child->root = 0;
      value = fmt::AsString(buf);
    } else {
      if (Status s = SpillBucket(child); !s.ok()) return s;
      auto buf = tx->arena.Allocate(fmt::kBucketHeaderSize);
      fmt::WriteBucketHeader(buf, {child->root, child->sequence});
      value = fmt::AsString(buf);
    }
    auto leaf = b->LeafFor(name);
    if (!leaf.ok()) return leaf.error();
    // The key is copied into the transaction arena, like the value buffer, so the inode's views
    // stay valid.
    std::string_view key = tx->arena.Copy(name);
    (*leaf)->Put(key, key, value, 0, fmt::kBucketElement);
  }
  if (b->root_node == nullptr) return OkStatus();
  if (Status s = SpillNode(b, b->root_node); !s.ok()) return s;
  // A split may have put a new root above the old one; Root() finds the topmost node, whose page
  // becomes the bucket's root.
  b->root_node = b->root_node->Root();
  b->root = b->root_node->page_id;
  return OkStatus();
}

}  // namespace ruvo::kvstore::internal
