/*
 * Tracks one failed push's error so that a later stored push can clear it from the status line, or
 * hide its log line if that push is stored first. Failed arms the tracker, LineArrives matches
 * incoming lines against the message by substring, and Replaced and Succeeded move it on or back
 * to kNone.
 */
#include "gui/push_error_status.h"

#include <utility>

namespace ruvo::gui {

void PushErrorStatus::Failed(std::string message) {
  message_ = std::move(message);
  // An empty message would match every line, so it arms nothing.
  state_ = message_.empty() ? State::kNone : State::kPending;
}

bool PushErrorStatus::LineArrives(std::string_view text) {
  // The log line holds the message after its date, time and level word.
  const bool push_error = state_ != State::kNone && text.find(message_) != std::string_view::npos;
  if (!push_error) {
    if (state_ == State::kShown) state_ = State::kNone;  // another line replaces it
    return true;
  }
  // The suppressed line also ends the tracking, so the same text arriving again is shown normally.
  if (state_ == State::kSettled) {
    state_ = State::kNone;
    return false;
  }
  state_ = State::kShown;
  return true;
}

void PushErrorStatus::Replaced() {
  if (state_ == State::kShown) state_ = State::kNone;
}

bool PushErrorStatus::Succeeded() {
  switch (state_) {
    case State::kShown: state_ = State::kNone; return true;
    // The error's line has not arrived yet, so there is nothing to clear; the line will be
    // swallowed instead.
    case State::kPending: state_ = State::kSettled; return false;
    case State::kNone:
    case State::kSettled: return false;
  }
  return false;
}

}  // namespace ruvo::gui
