#include "service/remote.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/format.h"
#include "control/socket_path.h"
#include "logfilter/log.h"
#include "server/conversation_index.h"
#include "server/message_store.h"

namespace ruvo::service {
namespace {

using Json = nlohmann::json;
using logfilter::Log;

// The service pings every second; this much silence means it hangs.
constexpr std::chrono::milliseconds kSilenceLimit{5000};

Error NotAttached() { return Error(kNotAttached); }

// The rows a conversation's first look reads: its last two chunks.
constexpr size_t kChunk = gui::LinesOnDemand::kChunkRows;
constexpr uint64_t kFirstRows = 2 * kChunk;

// The hello's protocol must be ours.
Status CheckHello(const Event& hello) {
  if (hello.kind != Event::Kind::kHello) return Error("the ruvo service did not say hello");
  if (hello.protocol != control::kProtocolVersion) {
    return Error(
        Sprintf("the ruvo service on this database speaks protocol %d, this ruvo %d: run the same "
                "version of both",
                hello.protocol, control::kProtocolVersion));
  }
  return OkStatus();
}

// What the screen says about the service's refusal of another version.
Error Refusal(const Error& e) {
  if (e.message().find("unsupported protocol version") != std::string::npos) {
    return Error(
        Sprintf("the ruvo service on this database runs another version (%s): run the "
                "same version of both",
                e.message()));
  }
  return e;
}

std::string AttachedMessage(const Event& hello) {
  return hello.program.empty() ? std::string("Attached to the ruvo service")
                               : Sprintf("Attached to the ruvo service (%s)", hello.program);
}

}  // namespace

Result<std::string> ServiceRequests::Call(const control::Request& request) const {
  std::string answer;
  auto called = control::CallControl(
      socket_path_, request,
      [&answer](std::string_view bytes) {
        answer.append(bytes);
        return true;
      },
      {}, kRequestTimeout);
  if (!called.ok()) return called.error();
  if (!called->served) return NotAttached();
  return answer;
}

// ---- RemoteConversations

std::vector<server::ConversationHead> RemoteConversations::GetConversationHeads() {
  control::Request request;
  request.command = control::Command::kHeads;
  Result<std::string> answer = requests_.Call(request);
  if (!answer.ok()) {
    Log("Error: the conversation list from the ruvo service: %s", answer.error().message());
    return {};
  }
  const Json list = Json::parse(*answer, nullptr, /*allow_exceptions=*/false);
  std::vector<server::ConversationHead> heads;
  if (!list.is_array()) return heads;
  heads.reserve(list.size());
  for (const Json& h : list) {
    if (!h.is_array() || h.size() != 4 || !h[0].is_string() || !h[1].is_string() ||
        !h[2].is_number_integer() || !h[3].is_number_unsigned()) {
      continue;  // a head the screen cannot read is left out
    }
    heads.push_back({h[0].get<std::string>(), h[1].get<std::string>(), h[2].get<int64_t>(),
                     h[3].get<uint64_t>()});
  }
  return heads;
}

std::optional<std::vector<server::ConversationHead>> RemoteConversations::RememberedHeads() {
  {
    MutexLock lock(mu_);
    if (first_look_.heads) {
      std::optional<std::vector<server::ConversationHead>> heads = std::move(first_look_.heads);
      first_look_.heads.reset();
      return heads;
    }
  }
  if (index_path_.empty()) return std::nullopt;
  return server::RememberedHeads(server::LoadIndex(index_path_));
}

std::vector<std::string> RemoteConversations::GetConversations() {
  std::vector<std::string> keys;
  for (server::ConversationHead& h : GetConversationHeads()) keys.push_back(std::move(h.key));
  return keys;
}

std::optional<Event> RemoteConversations::ReadRows(std::string_view key, uint64_t sequence,
                                                   uint64_t row, uint64_t count) {
  control::Request request;
  request.command = control::Command::kLines;
  request.key = std::string(key);
  request.sequence = sequence;
  request.row = row;
  request.count = count;
  Result<std::string> answer = requests_.Call(request);
  if (!answer.ok()) return std::nullopt;
  Result<Event> rows = DecodeEvent(*answer);
  if (!rows.ok() || rows->kind != Event::Kind::kRows) return std::nullopt;
  return std::move(*rows);
}

std::vector<server::MessageRecord> RemoteConversations::GetConversationUpTo(std::string_view key,
                                                                            uint64_t sequence) {
  std::optional<Event> first = ReadRows(key, sequence, 0, 0);
  if (!first) return {};
  std::optional<Event> all = ReadRows(key, sequence, 0, first->total);
  return all ? std::move(all->records) : std::vector<server::MessageRecord>{};
}

std::vector<server::MessageRecord> RemoteConversations::GetConversation(std::string_view key) {
  return GetConversationUpTo(key, UINT64_MAX);
}

Status RemoteConversations::RecordMessage(bool, std::string_view, std::string_view,
                                          std::chrono::system_clock::time_point) {
  return Error("an attached screen sends through the service's outbox");
}

Status RemoteConversations::DeleteConversation(std::string_view number) {
  control::Request request;
  request.command = control::Command::kDeleteConversation;
  request.number = std::string(number);
  Result<std::string> answer = requests_.Call(request);
  if (!answer.ok()) return answer.error();
  return OkStatus();
}

std::shared_ptr<const gui::StoredLines> RemoteConversations::OpenStoredLines(
    const server::ConversationHead& head) {
  // The first look at a conversation shows its end: the answer that says
  // how long it is brings the last chunks too (for the conversations shown
  // first, the handshake brought it).
  std::optional<Event> last;
  {
    MutexLock lock(mu_);
    std::vector<Event>& brought = first_look_.last_rows;
    const auto it = std::find_if(brought.begin(), brought.end(), [&](const Event& rows) {
      return rows.key == head.key && rows.sequence == head.sequence;
    });
    if (it != brought.end()) {
      last = std::move(*it);
      brought.erase(it);
    }
  }
  if (!last) last = ReadRows(head.key, head.sequence, control::kLastRows, kFirstRows);
  const size_t total = last ? last->total : 0;
  auto prefetched = std::make_shared<std::map<size_t, std::vector<server::MessageRecord>>>();
  if (last && last->first_row + last->records.size() == total) {
    // Whole chunks only, as LinesOnDemand asks for them.
    for (size_t chunk = (last->first_row + kChunk - 1) / kChunk; chunk * kChunk < total; ++chunk) {
      const size_t from = chunk * kChunk - last->first_row;
      const size_t to = std::min(from + kChunk, last->records.size());
      const auto begin = last->records.begin();
      (*prefetched)[chunk * kChunk].assign(begin + static_cast<std::ptrdiff_t>(from),
                                           begin + static_cast<std::ptrdiff_t>(to));
    }
  }
  return std::make_shared<gui::LinesOnDemand>(
      total, [this, key = head.key, sequence = head.sequence, prefetched](size_t row, size_t count) {
        if (auto it = prefetched->find(row); it != prefetched->end()) {
          std::vector<server::MessageRecord> records = std::move(it->second);
          prefetched->erase(it);
          if (records.size() <= count) return records;
        }
        std::optional<Event> rows = ReadRows(key, sequence, row, count);
        return rows ? std::move(rows->records) : std::vector<server::MessageRecord>{};
      });
}

// ---- RemoteOutbox

Result<uint64_t> RemoteOutbox::Add(const std::string& number, const std::string& text) {
  if (!service_.attached()) return NotAttached();
  control::Request request;
  request.command = control::Command::kSend;
  request.number = number;
  request.text = text;
  request.queue = true;
  Result<std::string> answer = service_.requests().Call(request);
  if (!answer.ok()) return answer.error();
  return uint64_t{0};  // the entry itself arrives with the service's event
}

Status RemoteOutbox::Act(uint64_t id, control::OutboxAction action) {
  if (!service_.attached()) return NotAttached();
  control::Request request;
  request.command = control::Command::kOutboxAct;
  request.id = id;
  request.action = action;
  Result<std::string> answer = service_.requests().Call(request);
  if (!answer.ok()) return answer.error();
  return OkStatus();
}

Status RemoteOutbox::RetryNow(uint64_t id) { return Act(id, control::OutboxAction::kRetry); }
Status RemoteOutbox::Discard(uint64_t id) { return Act(id, control::OutboxAction::kDiscard); }
Status RemoteOutbox::Keep(uint64_t id) { return Act(id, control::OutboxAction::kKeep); }

std::vector<outbox::Entry> RemoteOutbox::Snapshot() const {
  MutexLock lock(mu_);
  return entries_;
}

int RemoteOutbox::Subscribe(outbox::Subscriber subscriber) {
  MutexLock lock(mu_);
  subscribers_[next_token_] = std::move(subscriber);
  return next_token_++;
}

void RemoteOutbox::Unsubscribe(int token) {
  MutexLock lock(mu_);
  subscribers_.erase(token);
}

void RemoteOutbox::Replace(std::vector<outbox::Entry> entries) {
  std::vector<outbox::Subscriber> told;
  {
    MutexLock lock(mu_);
    entries_ = std::move(entries);
    for (const auto& [token, s] : subscribers_) told.push_back(s);
  }
  // A change without an entry of its own: the lines are drawn afresh.
  outbox::Event refresh;
  refresh.kind = outbox::Event::Kind::kChanged;
  for (const outbox::Subscriber& s : told) s(refresh);
}

void RemoteOutbox::Apply(const outbox::Event& change) {
  std::vector<outbox::Subscriber> told;
  {
    MutexLock lock(mu_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const outbox::Entry& e) { return e.id == change.entry.id; });
    if (change.kind == outbox::Event::Kind::kChanged) {
      if (it == entries_.end()) {
        entries_.push_back(change.entry);
      } else {
        *it = change.entry;
      }
    } else if (it != entries_.end()) {
      entries_.erase(it);
    }
    for (const auto& [token, s] : subscribers_) told.push_back(s);
  }
  for (const outbox::Subscriber& s : told) s(change);
}

// ---- AttachedService

Result<std::unique_ptr<AttachedService>> AttachedService::Attach(const std::string& db_path,
                                                                 const FirstView& first) {
  auto path = control::SocketPathFor(control::SocketDirectory(), db_path);
  if (!path.ok()) return Error("no ruvo service", ErrorCode::kNotFound);
  std::string index_path = server::IndexPathFor(db_path);
  control::Request request;
  request.command = control::Command::kAttach;
  request.count = first.rows > 0 ? first.rows : kFirstRows;
  request.pick_first = true;
  request.key = first.shown_key;
  request.recent_first = first.recent_first;
  Result<control::AnswerStream> stream = control::AnswerStream::Open(*path, request);
  if (!stream.ok()) return stream.error();
  // The list as the service's conversation index kept it, read while the
  // service answers.
  RemoteConversations::FirstLook look;
  look.heads = server::RememberedHeads(server::LoadIndex(index_path));
  Result<std::string> said = stream->Next(kSilenceLimit);
  if (!said.ok()) return Refusal(said.error());
  Result<Event> hello = DecodeEvent(*said);
  if (!hello.ok()) return hello.error();
  if (Status good = CheckHello(*hello); !good.ok()) return good.error();
  if (hello->first_rows > control::kMaxFirstShown) {
    return Error("the ruvo service sent more rows than asked for");
  }
  for (uint64_t i = 0; i < hello->first_rows; ++i) {
    said = stream->Next(kSilenceLimit);
    if (!said.ok()) return Refusal(said.error());
    Result<Event> rows = DecodeEvent(*said);
    if (!rows.ok()) return rows.error();
    if (rows->kind != Event::Kind::kRows)
      return Error("the ruvo service did not send the rows asked for");
    look.last_rows.push_back(std::move(*rows));
  }
  return std::unique_ptr<AttachedService>(new AttachedService(
      *path, std::move(index_path), std::move(*stream), std::move(*hello), std::move(look)));
}

AttachedService::AttachedService(std::string socket_path, std::string index_path,
                                 control::AnswerStream stream, Event hello,
                                 RemoteConversations::FirstLook first_look)
    : requests_(std::move(socket_path)),
      conversations_(requests_, std::move(index_path), std::move(first_look)),
      stream_(std::move(stream)),
      first_hello_(std::move(hello)),
      attached_message_(AttachedMessage(first_hello_)) {
  screen_ = first_hello_.screen;
  outbox_.Replace(first_hello_.outbox);
}

AttachedService::~AttachedService() {
  stopping_ = true;
  {
    MutexLock lock(mu_);
    if (current_ != nullptr) current_->Shutdown();
    ending_ = true;
    view_wake_.NotifyAll();
  }
  if (reader_.joinable()) reader_.join();
  if (teller_.joinable()) teller_.join();
}

void AttachedService::Start(const std::shared_ptr<gui::Interface>& ui,
                            std::shared_ptr<logfilter::StatusLines> status_lines) {
  ui_ = ui;
  status_lines_ = std::move(status_lines);
  if (ui) {
    for (const auto& [key, count] : first_hello_.unread) ui->OnUnreadCount(key, count);
    ui->OnServiceLink(true, attached_message_);
    // The events wait in the socket until the first frame is drawn, which
    // starting the threads would only hold up: the loop starts them after
    // it (and never, when it has stopped already).
    (void)ui->app().PostUpdateDraw([this] { StartThreads(); });
    return;
  }
  StartThreads();
}

void AttachedService::StartThreads() {
  reader_ = std::thread([this] { Run(); });
  teller_ = std::thread([this] { TellViews(); });
}

void AttachedService::TellViews() {
  MutexLock lock(mu_);
  while (true) {
    while (!view_changed_ && read_.empty() && !ending_) view_wake_.Wait(mu_);
    if (ending_) return;
    if (!read_.empty()) {
      control::Request request;
      request.command = control::Command::kMarkRead;
      request.screen = screen_;
      request.key = std::move(read_.front());
      read_.erase(read_.begin());
      lock.Unlock();
      // Not attached, it is not told: the service that comes back keeps the
      // count, and the rule clears it again when it is next read.
      if (attached_) (void)requests_.Call(request);
      lock.Lock();
      continue;
    }
    view_changed_ = false;
    control::Request request;
    request.command = control::Command::kShowing;
    request.screen = screen_;
    request.key = showing_;
    request.focus = focus_;
    lock.Unlock();
    if (attached_) (void)requests_.Call(request);
    lock.Lock();
  }
}

void AttachedService::Run() {
  control::AnswerStream stream = std::move(*stream_);
  stream_.reset();
  while (!stopping_) {
    Follow(stream);
    if (stopping_) return;
    attached_ = false;
    if (auto ui = ui_.lock()) {
      ui->OnServiceLink(false,
                        "The ruvo service has ended: what is on show stays, new messages wait "
                        "until it is back (attaching again every second)");
    }
    // Again every second until the service answers; it may come back as
    // another version, which is said once.
    std::string said;
    while (!stopping_) {
      std::this_thread::sleep_for(kReattachEvery);
      control::Request request;
      request.command = control::Command::kAttach;
      Result<control::AnswerStream> again =
          control::AnswerStream::Open(requests_.socket_path(), request);
      if (!again.ok()) continue;
      Result<std::string> first = again->Next(kSilenceLimit);
      Status good = first.ok() ? OkStatus() : Status(Refusal(first.error()));
      Result<Event> hello = Error("");
      if (good.ok()) {
        hello = DecodeEvent(*first);
        good = hello.ok() ? CheckHello(*hello) : Status(hello.error());
      }
      if (!good.ok()) {
        if (good.error().message() != said) {
          said = good.error().message();
          if (auto ui = ui_.lock()) ui->OnServiceLink(false, said);
        }
        continue;
      }
      stream = std::move(*again);
      screen_ = hello->screen;
      outbox_.Replace(std::move(hello->outbox));
      attached_ = true;
      if (auto ui = ui_.lock()) {
        ui->OnServiceLink(true, AttachedMessage(*hello));
        for (const auto& [key, count] : hello->unread) ui->OnUnreadCount(key, count);
      }
      {
        // The new service learns what this screen shows.
        MutexLock lock(mu_);
        view_changed_ = true;
        view_wake_.NotifyAll();
      }
      break;
    }
  }
}

void AttachedService::Follow(control::AnswerStream& stream) {
  {
    MutexLock lock(mu_);
    current_ = &stream;
  }
  while (!stopping_) {
    Result<std::string> payload = stream.Next(kSilenceLimit);
    if (!payload.ok()) break;
    Result<Event> event = DecodeEvent(*payload);
    if (!event.ok()) {
      // A service that sends what this screen cannot read is not one to
      // follow: attach again (and say why once there).
      Log("Error: from the ruvo service: %s", event.error().message());
      break;
    }
    Dispatch(*event);
  }
  MutexLock lock(mu_);
  current_ = nullptr;
}

void AttachedService::Dispatch(const Event& event) {
  std::shared_ptr<gui::Interface> ui = ui_.lock();
  switch (event.kind) {
    case Event::Kind::kReceived: pushes_.Received(event.number, event.at, event.text); break;
    case Event::Kind::kPushHandled:
      pushes_.Handled(event.text.empty() ? OkStatus() : Status(Error(event.text)));
      break;
    case Event::Kind::kSent:
      if (ui) ui->OnSent(event.number, event.at, event.text);
      break;
    case Event::Kind::kOutbox: outbox_.Apply(event.change); break;
    case Event::Kind::kStatus:
      if (status_lines_) (void)status_lines_->SendReplacingOldest({event.text, event.logged});
      break;
    case Event::Kind::kUnread:
      if (ui) ui->OnUnreadCount(event.key, event.count);
      break;
    case Event::Kind::kAlert:
      if (ui) ui->OnAlert(event.summary, event.body, event.bell);
      break;
    case Event::Kind::kDeleted:
      if (ui) ui->OnConversationDeleted(event.key);
      break;
    case Event::Kind::kHello:
    case Event::Kind::kPing:
    case Event::Kind::kRows: break;
  }
}

Status AttachedService::SendMessageTries(std::string_view, std::string_view, int) {
  return Error("an attached screen sends through the service's outbox");
}

void AttachedService::MarkRead(const std::string& key) {
  MutexLock lock(mu_);
  if (std::find(read_.begin(), read_.end(), key) == read_.end()) read_.push_back(key);
  view_wake_.NotifyAll();
}

void AttachedService::Showing(const std::string& key, bool focus) {
  MutexLock lock(mu_);
  showing_ = key;
  focus_ = focus;
  view_changed_ = true;
  view_wake_.NotifyAll();
}

}  // namespace ruvo::service
