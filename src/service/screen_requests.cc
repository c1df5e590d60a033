#include "service/screen_requests.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "service/events.h"

namespace ruvo::service {
namespace {

using Json = nlohmann::json;

// Conversations kept open for row reads.
constexpr size_t kOpenedKept = 8;
// A silent stream still says something this often, so that a screen that
// has gone is noticed.
constexpr std::chrono::milliseconds kPingEvery{1000};

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The conversations a screen shows first, out of the list as the
// conversation index kept it (which is what the screen loads first): the
// list's first entry, the newest when the list is in recent order, then the
// one on show when the screen last ended, when it is another and still
// listed.
std::vector<server::ConversationHead> ShownFirst(const std::vector<server::ConversationHead>& heads,
                                                 std::string_view shown_key, bool recent_first) {
  std::vector<server::ConversationHead> first;
  if (heads.empty()) return first;
  const auto first_entry =
      recent_first
          ? std::max_element(heads.begin(), heads.end(),
                             [](const auto& a, const auto& b) { return a.newest < b.newest; })
          : heads.begin();
  first.push_back(*first_entry);
  if (!shown_key.empty() && shown_key != first_entry->key) {
    const auto shown =
        std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.key == shown_key; });
    if (shown != heads.end()) first.push_back(*shown);
  }
  return first;
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

ScreenRequests::ScreenRequests(server::MessageStore& store, std::string index_path, Hub& hub,
                               outbox::Outbox* outbox)
    : hub_(hub), outbox_(outbox), conversations_(store, std::move(index_path)) {}

bool ScreenRequests::Handles(control::Command command) {
  using control::Command;
  return command == Command::kAttach || command == Command::kHeads || command == Command::kLines ||
         command == Command::kOutboxAct || command == Command::kShowing ||
         command == Command::kMarkRead || command == Command::kDeleteConversation;
}

Status ScreenRequests::Serve(const control::Request& request, const Output& out,
                             const Output& out_now) {
  using control::Command;
  switch (request.command) {
    case Command::kAttach: return ServeAttach(request, out, out_now);
    case Command::kHeads: {
      std::vector<server::ConversationHead> heads;
      {
        MutexLock lock(mu_);
        heads = conversations_.GetConversationHeads();
      }
      // Each head is [key, from, newest, sequence].
      Json list = Json::array();
      for (const server::ConversationHead& h : heads) {
        list.push_back(Json::array({h.key, h.from, h.newest, h.sequence}));
      }
      (void)out(Dump(list));
      return OkStatus();
    }
    case Command::kLines:
      (void)out(EncodeEvent(Rows(request.key, request.sequence, request.row, request.count)));
      return OkStatus();
    case Command::kOutboxAct: {
      if (outbox_ == nullptr) return Error("this ruvo has no outbox");
      switch (request.action) {
        case control::OutboxAction::kRetry: return outbox_->RetryNow(request.id);
        case control::OutboxAction::kDiscard: return outbox_->Discard(request.id);
        case control::OutboxAction::kKeep: return outbox_->Keep(request.id);
      }
      return Error("bad request: unknown action");
    }
    case Command::kShowing:
      hub_.Showing(request.screen, request.key, request.focus);
      return OkStatus();
    case Command::kMarkRead: hub_.MarkRead(request.key); return OkStatus();
    case Command::kDeleteConversation: return DeleteConversation(request.number);
    default: return Error("bad request: unknown command");
  }
}

Status ScreenRequests::ServeAttach(const control::Request& request, const Output& out,
                                   const Output& out_now) {
  // What the screen shows first comes with the hello, so that its first
  // frame waits for no other request.
  std::vector<server::ConversationHead> first;
  if (request.pick_first) {
    MutexLock lock(mu_);
    if (std::optional<std::vector<server::ConversationHead>> heads =
            conversations_.RememberedHeads()) {
      first = ShownFirst(*heads, request.key, request.recent_first);
    }
  }
  Hub::Screen screen = hub_.Attach(out_now);
  screen.hello.first_rows = first.size();
  bool open = out(EncodeEvent(screen.hello));
  for (size_t i = 0; open && i < first.size(); ++i) {
    open = out(EncodeEvent(Rows(first[i].key, first[i].sequence, control::kLastRows, request.count,
                                /*whole_chunks=*/true)));
  }
  const std::string ping = EncodeEvent(Event{});
  while (open) {
    std::optional<std::vector<std::string>> events = hub_.Wait(screen.id, kPingEvery);
    if (!events) break;
    if (events->empty()) open = out(ping);
    for (const std::string& e : *events) {
      if (!(open = out(e))) break;
    }
  }
  hub_.Detach(screen.id);
  return OkStatus();
}

Event ScreenRequests::Rows(const std::string& key, uint64_t sequence, uint64_t row, uint64_t count,
                           bool whole_chunks) {
  Event rows;
  rows.kind = Event::Kind::kRows;
  rows.key = key;
  rows.sequence = sequence;
  MutexLock lock(mu_);
  const std::pair<std::string, uint64_t> which{key, sequence};
  auto it = std::find_if(opened_.begin(), opened_.end(),
                         [&](const auto& entry) { return entry.first == which; });
  if (it == opened_.end()) {
    server::ConversationHead head;
    head.key = key;
    head.sequence = sequence;
    opened_.emplace_front(which, conversations_.OpenStoredLines(head));
    if (opened_.size() > kOpenedKept) opened_.pop_back();
  } else {
    opened_.splice(opened_.begin(), opened_, it);
  }
  const gui::StoredLines& stored = *opened_.front().second;
  rows.total = stored.size();
  rows.first_row = row != control::kLastRows ? row : rows.total > count ? rows.total - count : 0;
  if (row == control::kLastRows && whole_chunks) {
    // The screen keeps rows a chunk at a time: from the chunk's start.
    constexpr uint64_t kChunk = gui::LinesOnDemand::kChunkRows;
    rows.first_row -= rows.first_row % kChunk;
    count = rows.total - rows.first_row;
  }
  const uint64_t end = rows.first_row >= rows.total
                           ? rows.first_row
                           : rows.first_row + std::min(count, rows.total - rows.first_row);
  rows.records.reserve(end - rows.first_row);
  for (uint64_t r = rows.first_row; r < end; ++r) {
    gui::ConversationLine line = stored.Line(r);
    server::MessageRecord& record = rows.records.emplace_back();
    record.sent = line.me;
    record.received_stamp = Millis(line.ts);
    record.text = std::move(line.msg);
  }
  return rows;
}

Status ScreenRequests::DeleteConversation(const std::string& number) {
  const std::string key = server::NormalizeNumber(number);
  // What still waits in the outbox for it would make the conversation anew.
  if (outbox_ != nullptr) {
    for (const outbox::Entry& e : outbox_->Snapshot()) {
      if (server::NormalizeNumber(e.number) == key) (void)outbox_->Discard(e.id);
    }
  }
  {
    MutexLock lock(mu_);
    Status deleted = conversations_.DeleteConversation(number);
    // Deleted already (by another screen a moment ago) is deleted.
    if (!deleted.ok() && deleted.error().message() != "bucket not found") return deleted;
    opened_.remove_if([&](const auto& opened) { return opened.first.first == key; });
  }
  hub_.Deleted(number);
  return OkStatus();
}

void ScreenRequests::SaveIndex() {
  MutexLock lock(mu_);
  conversations_.UpdateIndex();
}

}  // namespace ruvo::service
