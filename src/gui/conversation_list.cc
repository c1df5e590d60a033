#include "gui/conversation_list.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "logfilter/log.h"

namespace ruvo::gui {

using logfilter::Log;

namespace {

// The stored lines of an entry with several buckets, read when first used:
// every record of each bucket, merged by time (records of one time keep the
// order of their buckets). Such entries are few and short next to the long
// single-bucket ones, which keep reading only the rows on screen.
TextList MergedTexts(ConversationStore& store, const std::vector<server::ConversationHead>& heads) {
  return TextList(std::function<std::vector<ConversationLine>()>([&store, heads] {
    std::vector<ConversationLine> lines;
    for (const server::ConversationHead& head : heads) {
      const std::shared_ptr<const StoredLines> part = store.OpenStoredLines(head);
      for (size_t i = 0; i < part->size(); ++i) lines.push_back(part->Line(i));
    }
    std::stable_sort(
        lines.begin(), lines.end(),
        [](const ConversationLine& a, const ConversationLine& b) { return a.ts < b.ts; });
    return lines;
  }));
}

// Where the key cache is emptied: far more numbers than a list has.
constexpr size_t kKeyCacheSize = 1 << 16;

}  // namespace

std::string PersonKeyOf(const phone_numbers::NumberReader& numbers, std::string_view number) {
  // A number that reads as written is its own key either way: reading it
  // would cost tens of microseconds per conversation before the first frame.
  if (phone_numbers::ReadsAsWritten(number)) return server::NormalizeNumber(number);
  const std::optional<std::string> e164 = numbers.E164(number);
  return server::NormalizeNumber(e164 ? std::string_view(*e164) : number);
}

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

  struct Entry {
    std::string key;
    std::vector<server::ConversationHead> heads;
    int64_t newest = 0;  // the newest received_stamp of its buckets
  };
  std::vector<Entry> entries;
  entries.reserve(heads.size());
  std::unordered_map<std::string, size_t> entry_at;
  entry_at.reserve(heads.size());
  for (server::ConversationHead& head : heads) {
    std::string key = KeyOf(head.from.empty() ? head.key : head.from);
    const auto [at, fresh] = entry_at.try_emplace(key, entries.size());
    if (fresh) entries.push_back(Entry{std::move(key), {}, head.newest});
    Entry& entry = entries[at->second];
    entry.newest = std::max(entry.newest, head.newest);
    entry.heads.push_back(std::move(head));
  }
  if (options_.recent_first) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.newest > b.newest; });
  }
  // A conversation's lines are read when first used (its showing, mostly).
  for (Entry& entry : entries) {
    const std::string& from = entry.heads.front().from;
    Conversation conversation(entry.heads.size() == 1 ? from : SpellingOfSeveral(from));
    conversation.texts = entry.heads.size() == 1 ? LazyTexts(store, entry.heads.front())
                                                 : MergedTexts(store, entry.heads);
    conversations_.insert_or_assign(entry.key, std::move(conversation));
    for (const server::ConversationHead& head : entry.heads) AddBucket(entry.key, head.key);
  }
  FoldKeptState();
  // Counts of conversations that are gone are dropped with the next save
  // (a list kept from the last run may lack conversations stored since).
  if (exact) {
    std::erase_if(unread_, [&](const auto& entry) { return !conversations_.contains(entry.first); });
  }
  order_.reserve(entries.size());
  for (const Entry& entry : entries) AddEntry(entry.key);
}

void ConversationList::FoldKeptState() {
  bool unread_moved = false;
  bool drafts_moved = false;
  for (const auto& [bucket, key] : entry_of_bucket_) {
    if (bucket == key) continue;
    if (!options_.counts_from_service) {
      if (const auto it = unread_.find(bucket); it != unread_.end()) {
        int& count = unread_[key];
        count = std::min(count + it->second, userstate::kMaxUnreadCount);
        unread_.erase(bucket);
        unread_moved = true;
      }
    }
    if (const auto it = drafts_.find(bucket); it != drafts_.end()) {
      if (!drafts_.contains(key)) drafts_[key] = it->second;
      drafts_.erase(bucket);
      drafts_moved = true;
    }
  }
  if (unread_moved) SaveUnread();
  if (drafts_moved && !options_.drafts_path.empty()) {
    // Written as kept: the field holds no draft yet while the list loads.
    if (Status saved = userstate::SaveDraftsFile(options_.drafts_path, drafts_); !saved.ok()) {
      Log("Error: saving drafts: %s", saved.error().message());
    }
  }
}

void ConversationList::Clear() {
  buckets_.clear();
  entry_of_bucket_.clear();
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

std::string ConversationList::KeyOf(std::string_view number) const {
  if (const auto it = key_cache_.find(std::string(number)); it != key_cache_.end()) {
    return it->second;
  }
  if (key_cache_.size() >= kKeyCacheSize) key_cache_.clear();
  std::string key = PersonKeyOf(options_.numbers, number);
  key_cache_.emplace(std::string(number), key);
  return key;
}

std::string ConversationList::KeyOfBucket(std::string_view bucket) const {
  const auto it = entry_of_bucket_.find(std::string(bucket));
  return it == entry_of_bucket_.end() ? std::string(bucket) : it->second;
}

std::vector<std::string> ConversationList::BucketKeys(std::string_view key) const {
  const auto it = buckets_.find(key);
  return it == buckets_.end() ? std::vector<std::string>{} : it->second;
}

bool ConversationList::AddBucket(const std::string& key, std::string_view number) {
  std::string bucket = server::NormalizeNumber(number);
  // A bucket that holds records of two person-numbers (the store keys an
  // eleven-digit national number and a "+1" number alike) stays with the
  // entry that met it first.
  if (!entry_of_bucket_.try_emplace(bucket, key).second) return false;
  std::vector<std::string>& buckets = buckets_[key];
  buckets.push_back(std::move(bucket));
  return buckets.size() > 1;
}

std::string ConversationList::SpellingOfSeveral(const std::string& number) const {
  std::optional<std::string> e164 = options_.numbers.E164(number);
  if (e164) return std::move(*e164);
  return number;
}

void ConversationList::Joined(const std::string& key, const std::string& number) {
  const auto it = conversations_.find(key);
  if (it == conversations_.end()) return;
  it->second.with = SpellingOfSeveral(number);
  observer_.EntryChanged(IndexOf(key));
}

std::string ConversationList::Open(const std::string& number) {
  std::string key = KeyOf(number);
  const bool joined = AddBucket(key, number);
  if (conversations_.try_emplace(key, number).second) {
    AddEntry(key);
    if (options_.recent_first) MoveToTop(key);
  } else if (joined) {
    Joined(key, number);
  }
  return key;
}

std::string ConversationList::Append(const std::string& number, ConversationLine line) {
  std::string key = KeyOf(number);
  const bool joined = AddBucket(key, number);
  auto [it, is_new] = conversations_.try_emplace(key, number);
  it->second.texts.push_back(std::move(line));
  if (is_new) {
    AddEntry(key);
  } else if (joined) {
    Joined(key, number);
  }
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
