// Cursors: in-order walks over a bucket's pages and materialized nodes.
#include <string>

#include "kvstore/internal.h"

namespace ruvo::kvstore {

using internal::BucketState;
using internal::Node;
namespace fmt = format;

bool Cursor::Fail(Error error) {
  status_ = Status(std::move(error));
  valid_ = false;
  // The path down to the damage stays, so that SkipDamage can go on after it.
  return false;
}

bool Cursor::SkipDamage() {
  if (status_.ok()) return false;
  status_ = OkStatus();
  valid_ = false;
  skip_next_ = false;
  // A leaf element that could not be read is passed over alone (the others
  // of its page are read as usual); a page whose search failed is dropped
  // whole; otherwise the top frame is the branch whose current child could
  // not be read.
  if (damaged_element_ && !stack_.empty()) {
    damaged_element_ = false;
    damaged_top_ = false;
    stack_.back().index++;
    return SettleForward();
  }
  if (damaged_top_ && !stack_.empty()) stack_.pop_back();
  damaged_top_ = false;
  while (!stack_.empty() && stack_.back().index + 1 >= stack_.back().count) stack_.pop_back();
  if (stack_.empty()) return false;
  stack_.back().index++;
  if (!Descend(false)) return false;
  return SettleForward();
}

Status Cursor::PushPage(uint64_t page_id) {
  if (stack_.size() >= internal::kMaxDepth) {
    return internal::Corrupt(bucket_->state_->PageName(page_id), "tree too deep");
  }
  BucketState& b = *bucket_->state_;
  Frame f;
  f.id = b.PageName(page_id);
  if (!b.nodes.empty()) {
    if (auto it = b.nodes.find(page_id); it != b.nodes.end()) f.node = it->second;
  }
  if (f.node != nullptr) {
    f.leaf = f.node->leaf;
    f.count = static_cast<uint32_t>(f.node->inodes.size());
  } else {
    auto page = b.NodePage(page_id);
    if (!page.ok()) return page.error();
    f.page = *page;
    fmt::PageHeader h = fmt::ReadPageHeader(f.page);
    f.leaf = h.flags == fmt::kLeafPage;
    f.count = h.count;
  }
  if (!f.leaf && f.count == 0) return internal::Corrupt(f.id, "branch page without elements");
  stack_.push_back(f);
  return OkStatus();
}

// Descends from the top frame (a branch) to a leaf, taking the first or the
// last child at each level.
bool Cursor::Descend(bool to_last) {
  while (!stack_.back().leaf) {
    Frame& top = stack_.back();
    uint64_t child;
    if (top.node != nullptr) {
      child = top.node->inodes[top.index].child;
    } else {
      fmt::Element e;
      if (!fmt::ReadBranchElement(top.page, top.index, &e)) {
        return Fail(internal::Corrupt(top.id, "element outside its page"));
      }
      child = e.child;
    }
    if (Status s = PushPage(child); !s.ok()) return Fail(s.error());
    Frame& f = stack_.back();
    f.index = to_last && f.count > 0 ? f.count - 1 : 0;
  }
  return true;
}

// Moves forward past exhausted leaves (and empty ones) to the next pair.
bool Cursor::SettleForward() {
  while (stack_.back().index >= stack_.back().count) {
    stack_.pop_back();
    while (!stack_.empty() && stack_.back().index + 1 >= stack_.back().count) stack_.pop_back();
    if (stack_.empty()) {
      valid_ = false;
      return false;
    }
    stack_.back().index++;
    if (!Descend(false)) return false;
  }
  return Load();
}

// Moves backward past empty leaves to the previous pair; the top frame's
// index is one past the pair wanted.
bool Cursor::SettleBackward() {
  while (stack_.back().index == 0) {
    stack_.pop_back();
    while (!stack_.empty() && stack_.back().index == 0) stack_.pop_back();
    if (stack_.empty()) {
      valid_ = false;
      return false;
    }
    stack_.back().index--;
    if (!Descend(true)) return false;
    Frame& leaf = stack_.back();
    leaf.index = leaf.count;  // one past the last pair
  }
  stack_.back().index--;
  return Load();
}

bool Cursor::Load() {
  const Frame& f = stack_.back();
  if (f.node != nullptr) {
    const internal::Inode& in = f.node->inodes[f.index];
    key_ = in.key;
    value_ = in.value;
    is_bucket_ = (in.flags & fmt::kBucketElement) != 0;
  } else {
    fmt::Element e;
    if (!fmt::ReadLeafElement(f.page, f.index, &e)) {
      damaged_element_ = true;
      return Fail(internal::Corrupt(f.id, "element outside its page"));
    }
    key_ = e.key;
    value_ = e.value;
    is_bucket_ = (e.flags & fmt::kBucketElement) != 0;
  }
  valid_ = true;
  return true;
}

Cursor::BucketVersion Cursor::bucket_version() const {
  if (!valid_ || !is_bucket_ || value_.size() < 16) return {};
  const fmt::BucketHeader header = fmt::ReadBucketHeader(fmt::AsBytes(value_));
  return {header.root, header.sequence};
}

bool Cursor::StartAtRoot() {
  BucketState& b = *bucket_->state_;
  stack_.clear();
  skip_next_ = false;
  damaged_top_ = false;
  damaged_element_ = false;
  status_ = OkStatus();
  valid_ = false;
  if (Status s = b.CheckOpen(); !s.ok()) return Fail(s.error());
  uint64_t root = b.root_node != nullptr ? b.root_node->page_id : b.root;
  if (Status s = PushPage(root); !s.ok()) return Fail(s.error());
  return true;
}

bool Cursor::First() {
  if (!StartAtRoot()) return false;
  if (!Descend(false)) return false;
  return SettleForward();
}

bool Cursor::Last() {
  if (!StartAtRoot()) return false;
  stack_.back().index = stack_.back().count > 0 ? stack_.back().count - 1 : 0;
  if (!Descend(true)) return false;
  stack_.back().index = stack_.back().count;
  return SettleBackward();
}

bool Cursor::Seek(std::string_view key) {
  BucketState& b = *bucket_->state_;
  stack_.clear();
  skip_next_ = false;
  damaged_top_ = false;
  damaged_element_ = false;
  status_ = OkStatus();
  valid_ = false;
  if (Status s = b.CheckOpen(); !s.ok()) return Fail(s.error());
  uint64_t id = b.root_node != nullptr ? b.root_node->page_id : b.root;
  if (Status s = PushPage(id); !s.ok()) return Fail(s.error());
  for (;;) {
    Frame& f = stack_.back();
    const internal::Level level{f.page, f.node, f.count, f.leaf, f.id};
    bool equal = false;
    auto found = internal::Search(level, key, &equal);
    if (!found.ok()) {
      damaged_top_ = true;
      return Fail(found.error());
    }
    uint32_t index = *found;
    if (f.leaf) {
      f.index = index;
      return SettleForward();
    }
    if (!equal && index > 0) index--;
    if (index >= f.count) index = f.count - 1;
    f.index = index;
    uint64_t child;
    if (f.node != nullptr) {
      child = f.node->inodes[index].child;
    } else {
      fmt::Element e;
      if (!fmt::ReadBranchElement(f.page, index, &e)) {
        return Fail(internal::Corrupt(f.id, "element outside its page"));
      }
      child = e.child;
    }
    if (Status s = PushPage(child); !s.ok()) return Fail(s.error());
  }
}

bool Cursor::Next() {
  if (stack_.empty() || !status_.ok()) return false;
  if (skip_next_) {
    skip_next_ = false;
    return SettleForward();
  }
  stack_.back().index++;
  return SettleForward();
}

bool Cursor::Prev() {
  if (stack_.empty() || !status_.ok()) return false;
  skip_next_ = false;
  return SettleBackward();
}

Status Cursor::Delete() {
  if (!valid_) return Error("cursor not positioned");
  if (is_bucket_) return Error(std::string(kErrIncompatibleValue));
  std::string key(key_);
  if (Status s = bucket_->Delete(key); !s.ok()) return s;
  // The tree may have been materialized by the delete; find the successor again.
  Seek(key);
  if (!status_.ok()) return status_;
  skip_next_ = true;
  return OkStatus();
}

}  // namespace ruvo::kvstore
