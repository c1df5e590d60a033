#include "widgets/application.h"

#include <algorithm>
#include <functional>

#include "terminal/terminal_screen.h"

namespace ruvo::widgets {

struct Application::Update {
  enum class State { kQueued, kDone, kDropped };
  std::function<void()> f;
  bool draw;
  State state = State::kQueued;  // guarded by Application::mu_
};

Application::Application(std::unique_ptr<terminal::Screen> screen)
    : screen_(screen != nullptr ? std::move(screen) : std::make_unique<terminal::TerminalScreen>()) {
}

Application::~Application() {
  Stop();
  MutexLock lock(mu_);
  stopped_ = true;
  DropUpdatesLocked();
}

void Application::SetRoot(std::shared_ptr<Widget> root, bool fullscreen) {
  root_ = std::move(root);
  fullscreen_ = fullscreen;
}

void Application::SetFocus(Widget* widget) {
  // Containers hand the focus on to their focus item.
  for (int depth = 0; widget != nullptr && depth < 64; ++depth) {
    Widget* next = widget->FocusTarget();
    if (next == nullptr || next == widget) break;
    widget = next;
  }
  if (focus_ != nullptr) focus_->focused_ = false;
  const bool changed = focus_ != widget;
  focus_ = widget;
  if (focus_ != nullptr) focus_->focused_ = true;
  if (changed && on_focus_changed_) on_focus_changed_(focus_);
}

std::vector<Widget*> Application::FocusChain() const {
  std::vector<Widget*> path;
  if (focus_ == nullptr) return path;
  // Depth-first search from the root for the focused widget.
  std::function<bool(Widget*)> find = [&](Widget* w) {
    path.push_back(w);
    if (w == focus_) return true;
    for (Widget* child : w->Children()) {
      if (find(child)) return true;
    }
    path.pop_back();
    return false;
  };
  if (root_ == nullptr || !find(root_.get())) path.assign(1, focus_);
  return path;
}

void Application::HandleKey(const KeyEvent& key) {
  if (key.key == Key::kCtrlC) {
    Stop();
    return;
  }
  if (key.key == Key::kFocusIn || key.key == Key::kFocusOut) {
    const bool focus = key.key == Key::kFocusIn;
    const bool changed = terminal_focus_.exchange(focus, std::memory_order_relaxed) != focus;
    if (changed && on_terminal_focus_) on_terminal_focus_(focus);
    return;
  }
  std::optional<KeyEvent> k = key;
  if (capture_) {
    k = capture_(*k);
    if (!k) return;
  }
  // The chain is fixed before any capture runs: a capture that moves the
  // focus and lets the key pass hands it on to the widgets it was meant for.
  const std::vector<Widget*> chain = FocusChain();
  for (Widget* w : chain) {
    if (w->capture_) {
      k = w->capture_(*k);
      if (!k) return;
    }
  }
  if (!chain.empty()) chain.back()->HandleKey(*k);
}

void Application::Draw() {
  terminal::Screen& screen = *screen_;
  const terminal::Size size = screen.GetSize();
  screen.HideCursor();
  screen.Clear(Style{}
                   .Foreground(DefaultTheme().primary_text)
                   .Background(DefaultTheme().primitive_background));
  if (root_ != nullptr) {
    if (fullscreen_) root_->SetRect(Rect{0, 0, size.width, size.height});
    root_->Draw(screen);
  }
  screen.Show();
}

Status Application::Run() {
  {
    MutexLock lock(mu_);
    if (stopped_) return OkStatus();
    loop_thread_ = std::this_thread::get_id();
  }
  Status status = screen_->Init();
  if (!status.ok()) {
    MutexLock lock(mu_);
    stopped_ = true;
    DropUpdatesLocked();
    return status;
  }
  running_ = true;
  Draw();
  if (after_first_frame_) {
    std::function<void()> after = std::move(after_first_frame_);
    after_first_frame_ = nullptr;
    after();
    Draw();
  }
  RunUpdates();
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stop_requested_) break;
    }
    std::optional<terminal::Event> event;
    if (timers_.empty()) {
      event = screen_->PollEvent();
    } else {
      const auto first =
          std::min_element(timers_.begin(), timers_.end(),
                           [](const Timer& a, const Timer& b) { return a.due < b.due; });
      event = screen_->PollEventUntil(first->due);
    }
    if (!event) break;
    switch (event->type) {
      case terminal::Event::Type::kKey:
        HandleKey(event->key);
        Draw();
        break;
      case terminal::Event::Type::kResize:
        screen_->Sync();
        Draw();
        break;
      case terminal::Event::Type::kInterrupt: break;
    }
    if (RunDueTimers()) Draw();
    RunUpdates();
  }
  {
    MutexLock lock(mu_);
    stopped_ = true;
    DropUpdatesLocked();
    loop_thread_ = std::thread::id();
  }
  running_ = false;
  screen_->Fini();
  return OkStatus();
}

Application::TimerId Application::AddTimer(std::chrono::steady_clock::duration delay,
                                           std::function<void()> f) {
  const TimerId id = next_timer_id_++;
  timers_.push_back(Timer{std::chrono::steady_clock::now() + delay, id, std::move(f)});
  return id;
}

void Application::CancelTimer(TimerId id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

bool Application::RunDueTimers() {
  const auto now = std::chrono::steady_clock::now();
  bool ran = false;
  // One at a time, earliest first: a timer may add timers (due later than
  // now, so this ends) or cancel one that is due too.
  for (;;) {
    const auto first =
        std::min_element(timers_.begin(), timers_.end(),
                         [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (first == timers_.end() || first->due > now) return ran;
    std::function<void()> f = std::move(first->f);
    timers_.erase(first);
    f();
    ran = true;
  }
}

void Application::DropUpdatesLocked() {
  for (auto& u : updates_) u->state = Update::State::kDropped;
  updates_.clear();
  room_.NotifyAll();
  done_.NotifyAll();
}

void Application::Stop() {
  {
    MutexLock lock(mu_);
    stop_requested_ = true;
    // Nothing queued runs any more.
    DropUpdatesLocked();
  }
  screen_->PostEvent(terminal::Event::Interrupt());
}

void Application::RunUpdates() {
  std::deque<std::shared_ptr<Update>> batch;
  {
    MutexLock lock(mu_);
    batch.swap(updates_);
    room_.NotifyAll();
  }
  if (batch.empty()) return;
  bool draw = false;
  std::vector<std::shared_ptr<Update>> ran;
  for (auto& u : batch) {
    {
      MutexLock lock(mu_);
      if (stop_requested_) {
        u->state = Update::State::kDropped;
        continue;
      }
    }
    u->f();
    draw = draw || u->draw;
    ran.push_back(u);
  }
  bool stopping;
  {
    MutexLock lock(mu_);
    stopping = stop_requested_;
  }
  if (draw && !stopping) Draw();
  MutexLock lock(mu_);
  for (auto& u : ran) u->state = Update::State::kDone;
  done_.NotifyAll();
}

bool Application::Enqueue(std::function<void()> f, bool draw) {
  {
    MutexLock lock(mu_);
    if (std::this_thread::get_id() == loop_thread_) {
      lock.Unlock();
      // On the loop's own task: waiting would never end, so run it now.
      f();
      if (draw && running_) Draw();
      return true;
    }
  }
  auto update = std::make_shared<Update>();
  update->f = std::move(f);
  update->draw = draw;
  MutexLock lock(mu_);
  while (!stopped_ && !stop_requested_ && updates_.size() >= kUpdateQueueCapacity) room_.Wait(mu_);
  if (stopped_ || stop_requested_) return false;
  updates_.push_back(update);
  lock.Unlock();
  screen_->PostEvent(terminal::Event::Interrupt());
  lock.Lock();
  while (update->state == Update::State::kQueued) done_.Wait(mu_);
  return update->state == Update::State::kDone;
}

size_t Application::QueuedUpdates() const {
  MutexLock lock(mu_);
  return updates_.size();
}

bool Application::QueueUpdate(std::function<void()> f) { return Enqueue(std::move(f), false); }

bool Application::QueueUpdateDraw(std::function<void()> f) { return Enqueue(std::move(f), true); }

bool Application::PostUpdateDraw(std::function<void()> f) {
  auto update = std::make_shared<Update>();
  update->f = std::move(f);
  update->draw = true;
  {
    MutexLock lock(mu_);
    if (stopped_ || stop_requested_) return false;
    updates_.push_back(std::move(update));
  }
  screen_->PostEvent(terminal::Event::Interrupt());
  return true;
}

}  // namespace ruvo::widgets
