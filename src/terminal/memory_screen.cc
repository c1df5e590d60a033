/*
 * Implements Screen in memory. Drawing goes to back_, and Show copies back_ and the cursor into
 * front_ for tests to read. Events pass through a mutex-guarded deque with a condition variable.
 * PostEvent and InjectResize may run on other threads; PollEventUntil blocks until an event
 * arrives, the deadline passes, or Fini runs. back_ is resized only when the polling thread takes
 * a resize event out.
 */
#include "terminal/memory_screen.h"

namespace ruvo::terminal {

MemoryScreen::MemoryScreen(Size size) : back_(size), front_(size), pending_size_(size) {}

Status MemoryScreen::Init() {
  if (!init_error_.empty()) return Error(init_error_);
  initialized_ = true;
  return OkStatus();
}

void MemoryScreen::Fini() {
  MutexLock lock(mu_);
  // Wakes every waiter. After this, posts are ignored and queued events are never delivered.
  finished_ = true;
  cv_.NotifyAll();
}

Size MemoryScreen::GetSize() const { return back_.size(); }

void MemoryScreen::ShowCursor(int x, int y) {
  cursor_x_ = x;
  cursor_y_ = y;
}

void MemoryScreen::HideCursor() { cursor_x_ = cursor_y_ = -1; }

void MemoryScreen::Show() {
  front_ = back_;
  shown_cursor_x_ = cursor_x_;
  shown_cursor_y_ = cursor_y_;
  ++show_count_;
}

std::optional<Event> MemoryScreen::PollEvent() {
  return PollEventUntil(std::chrono::steady_clock::time_point::max());
}

std::optional<Event> MemoryScreen::PollEventUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!finished_ && events_.empty()) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, deadline) && !finished_ && events_.empty()) {
      return Event::Interrupt();
    }
  }
  // Finishing takes precedence over events still queued.
  if (finished_) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  if (e.type == Event::Type::kResize) {
    back_.Resize(pending_size_);
  }
  return e;
}

void MemoryScreen::PostEvent(const Event& event) {
  MutexLock lock(mu_);
  if (finished_) return;
  events_.push_back(event);
  cv_.NotifyOne();
}

void MemoryScreen::InjectResize(Size size) {
  MutexLock lock(mu_);
  if (finished_) return;
  // Only the latest size is kept, so two resizes before a poll both resize to the last size.
  pending_size_ = size;
  events_.push_back(Event::Resize());
  cv_.NotifyOne();
}

std::string MemoryScreen::Text(int x, int y, int width) const {
  std::string out;
  // Columns are clipped to the visible width. Contains also screens out a row y outside the
  // buffer.
  for (int i = x; i < x + width && i < front_.size().width; ++i) {
    if (!front_.Contains(i, y)) continue;
    out += front_.At(i, y).text;
  }
  return out;
}

std::string MemoryScreen::Row(int y) const { return Text(0, y, front_.size().width); }

}  // namespace ruvo::terminal
