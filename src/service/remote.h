// A screen's side of the background service it is attached to: the
// connection that brings the service's events (AttachedService::Attach,
// then Start), and the ports through which the interface reaches the
// service's store and outbox over the control socket.
//
//   auto service = AttachedService::Attach(db_path);   // kNotFound: none runs
//   gui::RunOptions options;
//   options.outbox = &(*service)->outbox();
//   options.service = &(*service)->link();
//   options.on_built = [&](auto ui) { (*service)->Start(ui, status_lines); };
//   gui::RunInterfaceOn((*service)->conversations(), (*service)->sender(), ...);
//
// When the service ends (kill -9 included), the screen stays: the interface
// is told (OnServiceLink), new messages are refused ("not attached to the
// ruvo service"), and the connection is made again every second; once the
// service is back, the interface reads the list and the outbox afresh.
//
// Thread safety: the ports are called by the interface's event loop; the
// events arrive on a thread of the connection's own. The outbox mirror is
// guarded by a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "control/control_client.h"
#include "control/protocol.h"
#include "gui/interface.h"
#include "gui/ports.h"
#include "logfilter/log_fan_out.h"
#include "restsms/push_events.h"
#include "service/events.h"

namespace ruvo::service {

// How long a screen waits for the service's answer before it gives up on a
// request (the screen never hangs on a service that does).
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
// How often a screen whose service has gone tries to attach again.
inline constexpr std::chrono::milliseconds kReattachEvery{1000};

// The requests a screen makes, over short connections of their own.
class ServiceRequests {
 public:
  explicit ServiceRequests(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  // The data the service answered with, all of it.
  Result<std::string> Call(const control::Request& request) const;
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string socket_path_;
};

// What a screen will show first: attaching brings its rows with the
// handshake, so that the first frame waits for no other request.
struct FirstView {
  std::string shown_key;      // the conversation on show when the screen last ended
  bool recent_first = false;  // the list's order (its first entry is shown too)
  size_t rows = 0;            // the screen's height: the most rows it shows; 0 when unknown
};

class RemoteConversations : public gui::ConversationStore {
 public:
  // What the first frame reads, brought by the attach handshake: the list as
  // the service's conversation index kept it, and the last rows (rows
  // events) of the conversations shown first.
  struct FirstLook {
    std::optional<std::vector<server::ConversationHead>> heads;
    std::vector<Event> last_rows;
  };

  // `index_path`: the conversation index the service keeps beside the
  // database.
  RemoteConversations(const ServiceRequests& requests, std::string index_path, FirstLook first_look)
      : requests_(requests),
        index_path_(std::move(index_path)),
        first_look_(std::move(first_look)) {}
  std::vector<std::string> GetConversations() override;
  std::vector<server::MessageRecord> GetConversation(std::string_view key) override;
  Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                       std::chrono::system_clock::time_point at) override;
  std::vector<server::ConversationHead> GetConversationHeads() override;
  // The list as the service's conversation index kept it, read from its
  // file: shown first, as a screen in the service's process shows it, and
  // checked against the service's list after the first frame.
  std::optional<std::vector<server::ConversationHead>> RememberedHeads() override;
  std::vector<server::MessageRecord> GetConversationUpTo(std::string_view key,
                                                         uint64_t sequence) override;
  std::shared_ptr<const gui::StoredLines> OpenStoredLines(
      const server::ConversationHead& head) override;
  // Asks the service to delete it (its outbox lines and count with it); the
  // service tells every screen.
  Status DeleteConversation(std::string_view number) override;

 private:
  // Rows [row, row + count) of the conversation `key` as listed at
  // `sequence` (row kLastRows: the last `count`); nullopt when the service
  // did not answer.
  std::optional<Event> ReadRows(std::string_view key, uint64_t sequence, uint64_t row,
                                uint64_t count);

  const ServiceRequests& requests_;
  const std::string index_path_;
  Mutex mu_;
  FirstLook first_look_ GUARDED_BY(mu_);
};

class AttachedService;

// The service's outbox as the screen sees it: a copy kept up to date by the
// service's events; the user's actions go to the service.
class RemoteOutbox : public gui::OutboxPort {
 public:
  explicit RemoteOutbox(AttachedService& service) : service_(service) {}
  Result<uint64_t> Add(const std::string& number, const std::string& text) override;
  Status RetryNow(uint64_t id) override;
  Status Discard(uint64_t id) override;
  Status Keep(uint64_t id) override;
  std::vector<outbox::Entry> Snapshot() const override EXCLUDES(mu_);
  int Subscribe(outbox::Subscriber subscriber) override EXCLUDES(mu_);
  void Unsubscribe(int token) override EXCLUDES(mu_);

  // From the service's events.
  void Replace(std::vector<outbox::Entry> entries) EXCLUDES(mu_);
  void Apply(const outbox::Event& change) EXCLUDES(mu_);

 private:
  Status Act(uint64_t id, control::OutboxAction action);

  AttachedService& service_;
  mutable Mutex mu_;
  std::vector<outbox::Entry> entries_ GUARDED_BY(mu_);
  std::map<int, outbox::Subscriber> subscribers_ GUARDED_BY(mu_);
  int next_token_ GUARDED_BY(mu_) = 1;
};

class AttachedService : public gui::MessageSender, public gui::ServiceLink {
 public:
  // Attaches to the service on the database at `db_path`: its hello has
  // arrived when this returns. Errors: ErrorCode::kNotFound when no ruvo
  // serves the database; the reason when one does but cannot take a screen
  // (a ruvo of another version, or one running in a terminal of its own).
  // `first`: what the screen will show first, brought with the hello.
  static Result<std::unique_ptr<AttachedService>> Attach(const std::string& db_path,
                                                         const FirstView& first = {});
  ~AttachedService() override;

  // Starts handing the events to `ui` (and the status lines to
  // `status_lines`; either may be null), and the pushes to the subscribers
  // of pushes(), and attaching again whenever the service goes. With a
  // `ui`, that begins once its loop has drawn the first frame; until then
  // the events wait.
  void Start(const std::shared_ptr<gui::Interface>& ui,
             std::shared_ptr<logfilter::StatusLines> status_lines);

  gui::ConversationStore& conversations() { return conversations_; }
  RemoteOutbox& outbox() { return outbox_; }
  gui::MessageSender& sender() { return *this; }
  // The service's pushes, as its events tell them.
  restsms::PushEvents& pushes() { return pushes_; }
  gui::ServiceLink& link() { return *this; }
  const ServiceRequests& requests() const { return requests_; }
  bool attached() const { return attached_.load(); }
  // "Attached to the ruvo service (v0.1.3 ...)".
  const std::string& attached_message() const { return attached_message_; }

  // MessageSender: sends go through the outbox.
  Status SendMessageTries(std::string_view, std::string_view, int) override;
  // ServiceLink.
  void Showing(const std::string& key, bool focus) override;
  void MarkRead(const std::string& key) override;

 private:
  AttachedService(std::string socket_path, std::string index_path, control::AnswerStream stream,
                  Event hello, RemoteConversations::FirstLook first_look);
  // The reader's and the teller's threads.
  void StartThreads();
  void Run();
  // Reads events from `stream` until it breaks.
  void Follow(control::AnswerStream& stream) EXCLUDES(mu_);
  void Dispatch(const Event& event) EXCLUDES(mu_);
  // The teller's loop: sends each new view and what has been read.
  void TellViews() EXCLUDES(mu_);

  ServiceRequests requests_;
  RemoteConversations conversations_;
  RemoteOutbox outbox_{*this};
  std::optional<control::AnswerStream> stream_;  // the reader thread's
  Event first_hello_;
  std::string attached_message_;
  std::atomic<bool> attached_{true};
  std::atomic<uint64_t> screen_{0};
  std::atomic<bool> stopping_{false};

  restsms::PushEvents pushes_;
  Mutex mu_;
  // The reader's connection, for the destructor to end it.
  control::AnswerStream* current_ GUARDED_BY(mu_) = nullptr;
  // What the screen shows, told to the service by a thread of its own (the
  // newest view only), so that moving through the list never waits for it;
  // kept to tell again after attaching anew.
  std::string showing_ GUARDED_BY(mu_);
  bool focus_ GUARDED_BY(mu_) = true;
  bool view_changed_ GUARDED_BY(mu_) = false;
  // Conversations read on this screen, for the teller to tell.
  std::vector<std::string> read_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  CondVar view_wake_;

  std::weak_ptr<gui::Interface> ui_;
  std::shared_ptr<logfilter::StatusLines> status_lines_;
  std::thread reader_;
  std::thread teller_;
};

// The message a screen shows when the service does not answer it.
inline constexpr const char* kNotAttached = "not attached to the ruvo service";

}  // namespace ruvo::service
