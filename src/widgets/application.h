// The application: the root widget, the focus, and the event loop that
// turns keys and queued updates into redrawn screens.
//
// Run() takes over the screen and loops on the calling task until Stop():
// each key first meets the Ctrl-C check (Ctrl-C stops the loop and is passed
// to no widget), then the application's own capture, then the captures
// along the chain from the root to the focused widget, then the focused
// widget (widget.h). The screen is redrawn after every key and resize.
//
// Updates from other tasks: QueueUpdateDraw(f) queues f (room for
// kUpdateQueueCapacity; a sender finding the queue full waits for room),
// then waits until the loop has run f and redrawn the screen. Updates run
// in the order they were queued, between keys, never during one. Updates
// queued before Run() wait for it. Once the loop has stopped, no update runs:
// waiting and later senders return false at once.
//
// When Run() returns, the terminal is given back as it was.
//
// Terminal focus: the focus reports of the terminal (Key::kFocusIn,
// Key::kFocusOut) are taken by the application, never passed to a capture
// or widget; TerminalHasFocus() tells the latest (true until the terminal
// says otherwise, so also for terminals that never report focus).
//
// Thread-safety: QueueUpdate, QueueUpdateDraw and Stop may be called from
// any thread. Everything else, and every widget, belongs to the task that
// calls Run() (before Run(), to the task that builds the interface).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "terminal/screen.h"
#include "widgets/widget.h"

namespace ruvo::widgets {

class Application {
 public:
  static constexpr size_t kUpdateQueueCapacity = 100;

  // Without a screen, Run() uses the real terminal (TerminalScreen).
  explicit Application(std::unique_ptr<terminal::Screen> screen = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The widget drawn at the top; with `fullscreen` it is resized to the
  // whole screen at every draw.
  void SetRoot(std::shared_ptr<Widget> root, bool fullscreen);
  // Gives the focus to `widget`, or to its focus item when it is a
  // container (followed down). nullptr clears the focus.
  void SetFocus(Widget* widget);
  Widget* focus() const { return focus_; }
  // Called with the newly focused widget whenever SetFocus() moves the focus.
  void SetFocusChangedFunc(std::function<void(Widget* focus)> f) {
    on_focus_changed_ = std::move(f);
  }
  // Sees every key (after the Ctrl-C check) before the widgets do.
  void SetInputCapture(InputCapture capture) { capture_ = std::move(capture); }
  // Whether the terminal window has the focus, as it last reported. Any
  // thread.
  bool TerminalHasFocus() const { return terminal_focus_.load(std::memory_order_relaxed); }

  // Runs the event loop until Stop(). Fails when the screen cannot be
  // initialised.
  Status Run();
  // Ends the loop after the event being handled. Any thread.
  void Stop();

  // Hands `f` to the loop and waits until it has run (and, for
  // QueueUpdateDraw, the screen has been redrawn). Returns false, without
  // running `f`, when the loop has stopped. Called on the loop's own task
  // while Run() is on it (from a key handler or another update), runs `f`
  // at once. Any thread; REQUIRES: not called before Run() by the task that
  // is going to call Run() (it would wait for itself).
  bool QueueUpdate(std::function<void()> f);
  bool QueueUpdateDraw(std::function<void()> f);
  // Queues `f` to run on the loop (then redraws) and returns at once, also
  // on the loop's own task (f then runs after the current event). Never
  // waits, so it does not wait for room either: a caller that may post
  // often keeps one post outstanding and gathers its work behind it.
  // Returns false when the loop has stopped (f never runs). Any thread.
  bool PostUpdateDraw(std::function<void()> f);

  // Updates waiting in the queue now. Any thread.
  size_t QueuedUpdates() const;

  // Runs `f` on the loop once `delay` has passed, then redraws, unless
  // CancelTimer comes first. The loop waits for keys and updates only until
  // the earliest timer is due, so no thread sleeps for it. Loop task only
  // (before Run(), the task that builds the interface).
  using TimerId = uint64_t;
  TimerId AddTimer(std::chrono::steady_clock::duration delay, std::function<void()> f);
  // Forgets a timer that has not run; an unknown or spent id is ignored.
  void CancelTimer(TimerId id);

  // Runs `f` once on the loop's task right after Run() has drawn the first
  // frame, before any key or queued update, and draws again. For work that
  // may change what is shown but need not hold up the first frame. Before
  // Run(), by the task that builds the interface.
  void AfterFirstFrame(std::function<void()> f) { after_first_frame_ = std::move(f); }
  // Called on the event loop each time the terminal reports that its window
  // gained (true) or lost the focus.
  void SetTerminalFocusFunc(std::function<void(bool focus)> f) { on_terminal_focus_ = std::move(f); }

  // Redraws the screen now. Loop task only.
  void Draw();
  // Sends one key through the dispatch described above, as the loop does.
  // Loop task only; for tests and programs that feed keys themselves.
  void HandleKey(const KeyEvent& key);

  // The screen Run() uses (nullptr before Run() when none was given).
  terminal::Screen* screen() const { return screen_.get(); }

 private:
  struct Update;
  struct Timer {
    std::chrono::steady_clock::time_point due;
    TimerId id;
    std::function<void()> f;
  };
  bool Enqueue(std::function<void()> f, bool draw);
  // Runs the timers that are due; returns whether any ran.
  bool RunDueTimers();
  void RunUpdates();
  // Drops every queued update and wakes its sender.
  void DropUpdatesLocked() REQUIRES(mu_);
  std::vector<Widget*> FocusChain() const;

  std::unique_ptr<terminal::Screen> screen_;
  std::shared_ptr<Widget> root_;
  bool fullscreen_ = false;
  Widget* focus_ = nullptr;
  InputCapture capture_;
  bool running_ = false;  // inside Run(), on the loop task
  std::function<void()> after_first_frame_;
  std::atomic<bool> terminal_focus_{true};
  std::function<void(bool focus)> on_terminal_focus_;
  std::function<void(Widget* focus)> on_focus_changed_;
  std::vector<Timer> timers_;  // few at a time, in no order
  TimerId next_timer_id_ = 1;

  mutable Mutex mu_;
  CondVar room_;  // the queue has room, or the loop stopped
  CondVar done_;  // an update finished, or the loop stopped
  std::deque<std::shared_ptr<Update>> updates_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  std::thread::id loop_thread_ GUARDED_BY(mu_);  // set while Run() runs
};

}  // namespace ruvo::widgets
