// A Screen in memory, for tests and benchmarks: no terminal, the "visible"
// screen is a second cell buffer, and events are whatever the test posts.
//
// Thread-safety as Screen: PostEvent/InjectKey/InjectResize from any thread;
// the rest from the event-loop task (tests read the visible screen after the
// loop has stopped or from inside a queued update).
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "terminal/screen.h"

namespace ruvo::terminal {

class MemoryScreen : public Screen {
 public:
  explicit MemoryScreen(Size size = {80, 24});

  Status Init() override;
  void Fini() override;
  Size GetSize() const override;
  CellBuffer& Buffer() override { return back_; }
  const CellBuffer& Buffer() const override { return back_; }
  void ShowCursor(int x, int y) override;
  void HideCursor() override;
  void Show() override;
  void Sync() override { Show(); }
  std::optional<Event> PollEvent() override;
  std::optional<Event> PollEventUntil(std::chrono::steady_clock::time_point deadline) override;
  void PostEvent(const Event& event) override;

  // Recorded for tests: see notifications() and bells().
  void Notify(std::string_view title, std::string_view body) override {
    notifications_.emplace_back(std::string(title), std::string(body));
  }
  void Bell() override { ++bells_; }
  void SetClipboard(std::string_view text) override { clipboard_.emplace_back(text); }

  // Test helpers.
  void InjectKey(const KeyEvent& key) { PostEvent(Event::OfKey(key)); }
  // Posts a resize event; the back buffer takes the new size when the event
  // is taken out by PollEvent().
  void InjectResize(Size size);
  // Makes Init() fail with `message`, as a terminal that cannot be used.
  void FailInit(std::string message) { init_error_ = std::move(message); }

  // What the last Show() made visible.
  const CellBuffer& Visible() const { return front_; }
  // Row `y` of the visible screen as UTF-8 (continuation cells skipped).
  std::string Row(int y) const;
  // Columns x .. x+width-1 of row y, as UTF-8.
  std::string Text(int x, int y, int width) const;
  const Cell& VisibleAt(int x, int y) const { return front_.At(x, y); }
  // Where the cursor was at the last Show(); {-1, -1} when hidden.
  int cursor_x() const { return shown_cursor_x_; }
  int cursor_y() const { return shown_cursor_y_; }
  int show_count() const { return show_count_; }
  // Every Notify(title, body) so far, and the count of Bell() calls.
  const std::vector<std::pair<std::string, std::string>>& notifications() const {
    return notifications_;
  }
  int bells() const { return bells_; }
  // Every text given to SetClipboard() so far.
  const std::vector<std::string>& clipboard() const { return clipboard_; }
  bool initialized() const { return initialized_; }

 private:
  CellBuffer back_;
  CellBuffer front_;
  int cursor_x_ = -1, cursor_y_ = -1;
  int shown_cursor_x_ = -1, shown_cursor_y_ = -1;
  int show_count_ = 0;
  std::vector<std::pair<std::string, std::string>> notifications_;
  int bells_ = 0;
  std::vector<std::string> clipboard_;
  bool initialized_ = false;
  std::string init_error_;

  Mutex mu_;
  CondVar cv_;
  std::deque<Event> events_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  Size pending_size_ GUARDED_BY(mu_);
};

}  // namespace ruvo::terminal
