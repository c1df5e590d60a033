// Fakes and a harness for the interface's tests and benchmarks: an
// in-memory conversation store, a scripted phone, and an interface drawn on
// an in-memory screen and driven key by key on the calling task.
//
// Thread safety: FakeStore and FakeSender lock their state, so pushes and
// the event loop may use them from several threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/mutex.h"
#include "gui/interface.h"
#include "gui/ports.h"
#include "server/message.h"
#include "terminal/memory_screen.h"

namespace ruvo::gui::fakes {

class FakeStore : public ConversationStore {
 public:
  struct Recorded {
    bool sent;
    std::string number, text;
    std::chrono::system_clock::time_point at;
  };

  // Puts a record straight into the bucket `name`, ordered by stamp.
  void Add(const std::string& name, server::MessageRecord m) {
    MutexLock lock(mu_);
    auto& bucket = buckets_[name];
    bucket.push_back(std::move(m));
    std::stable_sort(bucket.begin(), bucket.end(), [](const auto& a, const auto& b) {
      return a.received_stamp < b.received_stamp;
    });
  }
  // An empty bucket, like the log bucket seen through GetConversation.
  void AddEmptyBucket(const std::string& name) {
    MutexLock lock(mu_);
    buckets_[name];
  }
  void FailRecordWith(std::string text) {
    MutexLock lock(mu_);
    record_error_ = std::move(text);
  }
  std::vector<Recorded> recorded() const {
    MutexLock lock(mu_);
    return recorded_;
  }

  // What RememberedHeads gives: the list as a last run left it.
  std::optional<std::vector<server::ConversationHead>> remembered;
  std::optional<std::vector<server::ConversationHead>> RememberedHeads() override {
    return remembered;
  }

  std::vector<std::string> GetConversations() override {
    MutexLock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, records] : buckets_) names.push_back(name);
    return names;
  }
  std::vector<server::MessageRecord> GetConversation(std::string_view key) override {
    MutexLock lock(mu_);
    auto it = buckets_.find(std::string(key));
    return it == buckets_.end() ? std::vector<server::MessageRecord>{} : it->second;
  }
  // Counts the reads of a listed conversation's lines.
  std::vector<server::MessageRecord> GetConversationUpTo(std::string_view key, uint64_t) override {
    {
      MutexLock lock(mu_);
      ++line_reads_[std::string(key)];
    }
    return GetConversation(key);
  }
  // With rows on demand, each bucket's stored lines are read a chunk at a
  // time, as the real store reads a conversation stored in order.
  void ServeRowsOnDemand() {
    MutexLock lock(mu_);
    rows_on_demand_ = true;
  }
  std::shared_ptr<const StoredLines> OpenStoredLines(const server::ConversationHead& head) override {
    {
      MutexLock lock(mu_);
      if (!rows_on_demand_) {
        lock.Unlock();
        return ConversationStore::OpenStoredLines(head);
      }
      ++line_reads_[head.key];
    }
    const size_t count = GetConversation(head.key).size();
    return std::make_shared<LinesOnDemand>(count, [this, key = head.key](size_t row, size_t rows) {
      std::vector<server::MessageRecord> all = GetConversation(key);
      MutexLock lock(mu_);
      rows_read_ += rows;
      return std::vector<server::MessageRecord>(
          all.begin() + static_cast<std::ptrdiff_t>(row),
          all.begin() + static_cast<std::ptrdiff_t>(row + rows));
    });
  }
  // How many rows the on-demand lines have read.
  size_t rows_read() const {
    MutexLock lock(mu_);
    return rows_read_;
  }
  int line_reads(const std::string& key) const {
    MutexLock lock(mu_);
    const auto it = line_reads_.find(key);
    return it == line_reads_.end() ? 0 : it->second;
  }
  Status RecordMessage(bool sent, std::string_view number, std::string_view text,
                       std::chrono::system_clock::time_point at) override {
    MutexLock lock(mu_);
    if (!record_error_.empty()) return Error(record_error_);
    recorded_.push_back({sent, std::string(number), std::string(text), at});
    return OkStatus();
  }
  Status DeleteConversation(std::string_view number) override {
    MutexLock lock(mu_);
    if (buckets_.erase(server::NormalizeNumber(number)) == 0) return Error("bucket not found");
    return OkStatus();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::vector<server::MessageRecord>> buckets_ GUARDED_BY(mu_);
  std::vector<Recorded> recorded_ GUARDED_BY(mu_);
  std::map<std::string, int> line_reads_ GUARDED_BY(mu_);
  bool rows_on_demand_ GUARDED_BY(mu_) = false;
  size_t rows_read_ GUARDED_BY(mu_) = 0;
  std::string record_error_ GUARDED_BY(mu_);
};

class FakeSender : public MessageSender {
 public:
  struct Sent {
    std::string number, text;
    int tries;
  };
  void FailWith(std::string text) {
    MutexLock lock(mu_);
    error_ = std::move(text);
  }
  std::vector<Sent> sent() const {
    MutexLock lock(mu_);
    return sent_;
  }
  // Plays the receive endpoint: tells the subscribers of `pushes`.
  void Push(const std::string& from, std::chrono::system_clock::time_point at,
            const std::string& text) {
    pushes.Received(from, at, text);
    // The subscriber hands the line over without waiting; tests read the
    // screen next, so wait here until it is shown.
    if (after_push) after_push();
  }
  // Plays the receive endpoint telling how a push ended.
  void PushOutcome(const Status& outcome) {
    pushes.Handled(outcome);
    if (after_push) after_push();
  }
  restsms::PushEvents pushes;
  // Set by the harness: waits until the interface has run what was queued.
  std::function<void()> after_push;

  Status SendMessageTries(std::string_view number, std::string_view text, int tries) override {
    MutexLock lock(mu_);
    if (!error_.empty()) return Error(error_);
    sent_.push_back({std::string(number), std::string(text), tries});
    return OkStatus();
  }

 private:
  mutable Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
};

// A message record as the store would return it.
inline server::MessageRecord Record(std::string from, std::string text, int64_t stamp, bool sent) {
  server::MessageRecord m;
  m.from = std::move(from);
  m.text = std::move(text);
  m.received_stamp = stamp;
  m.sent = sent;
  return m;
}

// One interface on an in-memory screen, built and run on a loop thread of
// its own. Each helper hands its work to the loop and waits until the loop
// has run it and redrawn, so the test may read the widgets and the
// screen afterwards (the loop is then idle, waiting for the next event).
class Harness {
 public:
  explicit Harness(terminal::Size size = {100, 40}) : size_(size) {}
  ~Harness() {
    (void)Stop();
    log_lines->Close();
    ui.reset();  // before the outbox port it subscribed to
  }

  void Start() {
    sender.after_push = [this] { Sync(); };
    std::promise<void> built;
    std::future<void> ready = built.get_future();
    loop_ = std::thread([this, &built] {
      auto screen = std::make_unique<terminal::MemoryScreen>(size_);
      screen_ = screen.get();
      Interface::Options options;
      options.screen = std::move(screen);
      options.now = [this] { return now; };
      options.settings = settings;
      options.unread_path = unread_path;
      options.display_name = display_name;
      options.on_received = on_received;
      if (outbox != nullptr) {
        local_outbox_.emplace(*outbox);
        options.outbox = &*local_outbox_;
      }
      options.drafts_path = drafts_path;
      options.pushes = &sender.pushes;
      options.contacts = contacts;
      options.shown_path = shown_path;
      options.search = search;
      options.numbers = numbers;
      ui = Interface::Build(store, sender, log_lines, std::move(options));
      built.set_value();
      status_ = ui->Run();
    });
    ready.wait();
    Sync();
  }

  // Runs `f` on the loop and waits for it; false once the loop has ended.
  bool OnLoop(std::function<void()> f) { return ui->app().QueueUpdate(std::move(f)); }
  bool Sync() {
    return ui->app().QueueUpdateDraw([] {});
  }
  // Keys go through the application's own dispatch on the loop, followed by
  // a redraw, exactly as the loop handles a key from the terminal.
  void Press(const widgets::KeyEvent& key) {
    ui->app().QueueUpdateDraw([this, key] { ui->app().HandleKey(key); });
  }
  void Press(widgets::Key key) { Press(widgets::KeyEvent::Named(key)); }
  void Type(std::string_view text) {
    ui->app().QueueUpdateDraw([this, text] {
      for (unsigned char c : text) ui->app().HandleKey(widgets::KeyEvent::Char(c));
    });
  }
  void Focus(widgets::Widget& widget) {
    OnLoop([this, &widget] { ui->app().SetFocus(&widget); });
  }
  // Ctrl-C, then waits for the loop to end; the loop's result.
  Status Stop() {
    if (loop_.joinable()) {
      screen_->InjectKey(widgets::KeyEvent::Named(widgets::Key::kCtrlC, terminal::kModCtrl));
      loop_.join();
    }
    return status_;
  }

  terminal::MemoryScreen& screen() { return *screen_; }
  widgets::Widget* focus() { return ui->app().focus(); }

  FakeStore store;
  FakeSender sender;
  // Set before Start().
  Settings settings;
  std::string unread_path;
  DisplayNameFunc display_name;
  // The address book's name search for "Tel: " (null: none).
  std::shared_ptr<ContactDirectory> contacts;
  ReceivedFunc on_received;
  outbox::Outbox* outbox = nullptr;
  std::string drafts_path;
  std::string shown_path;
  // What "/" searches with (empty: no search).
  SearchFunc search;
  phone_numbers::NumberReader numbers;
  std::shared_ptr<logfilter::StatusLines> log_lines = std::make_shared<logfilter::StatusLines>(12);
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::shared_ptr<Interface> ui;

 private:
  terminal::Size size_;
  terminal::MemoryScreen* screen_ = nullptr;
  std::optional<LocalOutbox> local_outbox_;
  std::thread loop_;
  Status status_;
};

}  // namespace ruvo::gui::fakes
