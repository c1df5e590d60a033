/*
 * Adapts server::MessageStore to the interface's ConversationStore, keeping a conversation index
 * loaded from index_path at construction and saved after each call that may change it. List reads,
 * row layouts and lazy row reads all go through this index, and each read logs what it found
 * damaged before returning its records.
 */
#include "gui/ports.h"

#include <algorithm>

namespace ruvo::gui {

MessageStoreConversations::MessageStoreConversations(server::MessageStore& store,
                                                     std::string index_path)
    : store_(store), index_path_(std::move(index_path)) {
  // An empty path keeps the index in memory only, starting empty.
  if (!index_path_.empty()) index_ = server::LoadIndex(index_path_);
}

std::vector<server::ConversationHead> MessageStoreConversations::GetConversationHeads() {
  std::vector<server::Damage> damaged;
  std::vector<server::ConversationHead> heads = store_.ConversationHeads(index_, &damaged);
  SaveIndex();
  for (const server::Damage& d : damaged) {
    std::string text = server::DamageText(d);
    // insert().second is true only for new text, so a damaged piece found again on later list
    // reads is logged once.
    if (reported_damage_.insert(text).second) logfilter::Log("Error: %s", text);
  }
  return heads;
}

void MessageStoreConversations::UpdateIndex() {
  // The heads are discarded; only the call's update of index_ matters here.
  store_.ConversationHeads(index_);
  SaveIndex();
}

std::shared_ptr<const StoredLines> MessageStoreConversations::OpenStoredLines(
    const server::ConversationHead& head) {
  const server::ConversationShape layout = store_.RowLayout(head.key, index_);
  SaveIndex();
  if (!layout.rows_by_key) return ConversationStore::OpenStoredLines(head);
  // Only the records stored when the head was read: those pushed or sent
  // since are already appended to the conversation in memory.
  const uint64_t count =
      head.sequence < layout.first ? 0 : std::min(layout.count, head.sequence - layout.first + 1);
  return std::make_shared<LinesOnDemand>(
      count, [this, key = head.key, first = layout.first](size_t row, size_t rows) {
        return Reported(key, store_.ReadRows(key, first + row, rows));
      });
}

std::vector<server::MessageRecord> MessageStoreConversations::Reported(
    std::string_view key, server::ConversationRead read) {
  if (key != server::kLogBucket) {
    if (read.damaged > 0) {
      logfilter::Log("Error: conversation %s: %d damaged records skipped", key, read.damaged);
    }
    if (!read.walk.ok()) {
      logfilter::Log("Error: conversation %s: %s", key, read.walk.error().message());
    }
  }
  return std::move(read.records);
}

void MessageStoreConversations::SaveIndex() {
  // Nothing is written without a path or when the index did not change.
  if (index_path_.empty() || !index_.changed) return;
  if (Status saved = server::SaveIndex(index_path_, index_); !saved.ok() && !index_save_failed_) {
    // Only a cache: the next start reads what it would have spared.
    index_save_failed_ = true;
    logfilter::Log("Error: conversation index not saved: %s", saved.error().message());
  }
}

}  // namespace ruvo::gui
