// Whether the status line shows the error of a failed push, so that the next
// push that is stored (or was stored already: a phone's repeat) can take it
// away again.
//
// A failed push reaches the interface twice: at once as its outcome (Failed)
// and a little later as its "Error: " log line on the status line, after the
// log has stored it. The error's text ties the two together. A push that
// succeeds between the two settles the error before it is shown: its line
// is then not shown at all.
//
// Not thread-safe: the interface uses it on its event-loop task only.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::gui {

class PushErrorStatus {
 public:
  // A push failed with `message`.
  void Failed(std::string message);
  // A log line is about to replace the status line: false when it is the
  // error of a failed push that a later push has settled, which is not to
  // be shown.
  bool LineArrives(std::string_view text);
  // The interface set the status line itself.
  void Replaced();
  // A push was stored (or was a repeat of a stored one): true when the status
  // line shows a push's error that is to be cleared now.
  bool Succeeded();

 private:
  enum class State {
    kNone,     // no push error is pending or shown
    kPending,  // a push failed; its log line has not reached the status line
    kShown,    // the status line shows the push's error
    kSettled,  // a push succeeded before the error's line arrived
  };
  State state_ = State::kNone;
  std::string message_;  // the failed push's error, while state_ is not kNone
};

}  // namespace ruvo::gui
