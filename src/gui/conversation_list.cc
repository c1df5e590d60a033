#include "gui/conversation_list.h"

#include <algorithm>
#include <utility>

#include "logfilter/log.h"

namespace ruvo::gui {

using logfilter::Log;

ConversationList::ConversationList(Options options, Observer& observer)
    : options_(std::move(options)), observer_(observer) {}

void ConversationList::LoadKept() {
  if (!options_.counts_from_service && options_.count_unread && !options_.unread_path.empty()) {
    Result<userstate::UnreadCounts> counts = userstate::LoadUnreadCounts(options_.unread_path);
    if (counts.ok()) {
      unread_ = std::move(*counts);
    } else {
      Log("Error: reading unread counts: %s", counts.error().message());
    }
  }
  if (!options_.drafts_path.empty()) {
    Result<userstate::Drafts> drafts = userstate::LoadDrafts(options_.drafts_path);
    if (drafts.ok()) {
      drafts_ = std::move(*drafts);
    } else {
      Log("Error: reading drafts: %s", drafts.error().message());
    }
  }
}

int ConversationList::IndexOf(std::string_view key) const {
  const auto it = std::find(order_.begin(), order_.end(), key);
  return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
}

const Conversation* ConversationList::Find(std::string_view key) const {
  const auto it = conversations_.find(key);
  return it == conversations_.end() ? nullptr : &it->second;
}

void ConversationList::Load(std::vector<server::ConversationHead> heads, ConversationStore& store,
                            bool exact) {
  Clear();
  loaded_heads_ = heads;

  struct Loaded {
    ConversationMap::iterator conversation;
    int64_t newest = 0;  // the received_stamp of the bucket's last record
  };
  std::vector<Loaded> loaded;
  loaded.reserve(heads.size());
  // A conversation's lines are read when first used (its showing, mostly).
  // The heads come in key order, so each goes at the map's end.
  for (server::ConversationHead& head : heads) {
    Conversation conversation(head.from);
    conversation.texts = LazyTexts(store, head);
    const auto at = conversations_.insert_or_assign(conversations_.end(), std::move(head.key),
                                                    std::move(conversation));
    loaded.push_back(Loaded{at, head.newest});
  }
  if (options_.recent_first) {
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Loaded& a, const Loaded& b) { return a.newest > b.newest; });
  }
  // Counts of conversations that are gone are dropped with the next save
  // (a list kept from the last run may lack conversations stored since).
  if (exact) {
    std::erase_if(unread_, [&](const auto& entry) { return !conversations_.contains(entry.first); });
  }
  order_.reserve(loaded.size());
  for (const Loaded& entry : loaded) AddEntry(entry.conversation->first);
}

void ConversationList::Clear() {
  if (!order_.empty()) {
    order_.clear();
    conversations_.clear();
    observer_.EntriesCleared();
  }
  Deselect();
}

void ConversationList::AddEntry(const std::string& key) {
  order_.push_back(key);
  observer_.EntryAdded(size() - 1);
}

std::string ConversationList::Open(const std::string& number) {
  std::string key = KeyOf(number);
  if (conversations_.try_emplace(key, number).second) {
    AddEntry(key);
    if (options_.recent_first) MoveToTop(key);
  }
  return key;
}

std::string ConversationList::Append(const std::string& number, ConversationLine line) {
  std::string key = KeyOf(number);
  auto [it, is_new] = conversations_.try_emplace(key, number);
  it->second.texts.push_back(std::move(line));
  if (is_new) AddEntry(key);
  if (options_.recent_first) MoveToTop(key);
  return key;
}

void ConversationList::SetOutboxLines(
    std::map<std::string, std::vector<OutboxLine>, std::less<>> by_key) {
  for (auto& [key, conversation] : conversations_) {
    const auto it = by_key.find(key);
    conversation.outbox = it == by_key.end() ? std::vector<OutboxLine>{} : std::move(it->second);
  }
}

void ConversationList::MoveToTop(std::string_view key) {
  const int index = IndexOf(key);
  if (index <= 0) return;
  std::rotate(order_.begin(), order_.begin() + index, order_.begin() + index + 1);
  observer_.EntryMoved(index, 0);
}

void ConversationList::Select(const std::string& key, const std::string& recipient) {
  current_key_ = key;
  recipient_ = recipient;
}

void ConversationList::MarkRead(const std::string& key) {
  if (options_.counts_from_service) return;  // the service clears it and says so
  if (unread_.erase(key) > 0) {
    observer_.EntryChanged(IndexOf(key));
    SaveUnread();
  }
}

void ConversationList::Forget(const std::string& key) {
  if (drafts_.erase(key) > 0) {
    if (draft_key_ == key) draft_key_.clear();
    SaveDrafts(std::string());
  }
  if (draft_key_ == key) draft_key_.clear();
  if (!options_.counts_from_service && unread_.erase(key) > 0) SaveUnread();
}

void ConversationList::Deselect() {
  current_key_.clear();
  recipient_.clear();
}

Conversation ConversationList::Current() const {
  const Conversation* current = Find(current_key_);
  if (current == nullptr) return Conversation();
  Conversation copy = *current;
  copy.with = recipient_;
  return copy;
}

int ConversationList::unread(std::string_view key) const {
  const auto it = unread_.find(key);
  return it == unread_.end() ? 0 : it->second;
}

void ConversationList::CountReceived(const std::string& key) {
  if (!options_.count_unread || options_.counts_from_service) return;
  int& count = unread_[key];
  count = std::min(count + 1, userstate::kMaxUnreadCount);
  observer_.EntryChanged(IndexOf(key));
  SaveUnread();
}

void ConversationList::SetUnread(const std::string& key, int count) {
  if (count > 0) {
    unread_[key] = std::min(count, userstate::kMaxUnreadCount);
  } else if (unread_.erase(key) == 0) {
    return;
  }
  if (const int index = IndexOf(key); index >= 0) observer_.EntryChanged(index);
}

void ConversationList::SaveUnread() {
  if (!options_.count_unread || options_.unread_path.empty()) return;
  Status saved = userstate::SaveUnreadCounts(options_.unread_path, unread_);
  if (!saved.ok() && !unread_save_failed_) {
    unread_save_failed_ = true;  // once: the counts still work for this run
    Log("Error: saving unread counts: %s", saved.error().message());
  }
}

std::optional<std::string> ConversationList::SwitchDraft(const std::string& key,
                                                         const std::string& in_field) {
  if (key == draft_key_) return std::nullopt;
  bool changed = false;
  if (!draft_key_.empty()) {
    const auto old = drafts_.find(draft_key_);
    changed = in_field != (old == drafts_.end() ? std::string() : old->second);
  }
  // Written only when a draft changed: moving through the list shows a
  // conversation per key.
  if (changed) SaveDrafts(in_field);
  draft_key_ = key;
  const auto it = drafts_.find(key);
  return it == drafts_.end() ? std::string() : it->second;
}

void ConversationList::SaveDrafts(const std::string& in_field) {
  if (!draft_key_.empty()) {
    if (in_field.empty()) {
      drafts_.erase(draft_key_);
    } else {
      drafts_[draft_key_] = in_field;
    }
  }
  if (options_.drafts_path.empty()) return;
  Status saved = userstate::SaveDraftsFile(options_.drafts_path, drafts_);
  if (!saved.ok() && !drafts_save_failed_) {
    drafts_save_failed_ = true;
    Log("Error: saving drafts: %s", saved.error().message());
  }
}

}  // namespace ruvo::gui
