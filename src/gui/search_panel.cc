/*
 * Runs a typed search on a worker thread and shows its results in a bordered text view under an
 * input field. Each change raises a generation under mu_ and stops the running search. The worker
 * takes the newest text, streams batches back through QueueUpdateDraw, and the event loop drops
 * any batch whose generation is no longer shown. Up, Down, Enter and Escape in the field move the
 * chosen row, open it or close the panel. Two free helpers find a message's row in a conversation
 * and step round to the next matching row.
 */
#include "gui/search_panel.h"

#include <algorithm>
#include <chrono>

#include "gui/conversation.h"
#include "server/message.h"

namespace ruvo::gui {
namespace {

using widgets::Key;
using widgets::KeyEvent;

// Shows `text` literally in a view with style tags on: a "[" that could
// open a tag gets the "[]" that keeps it text.
std::string Literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Line breaks and tabs become spaces, so each result stays on one row of the unwrapped view.
    const char c = text[i] == '\n' || text[i] == '\r' || text[i] == '\t' ? ' ' : text[i];
    if (c == ']') {
      // Only a "]" after an unclosed "[" ends a tag.
      const size_t open = out.rfind('[');
      // Example: "[x]" is written as "[x[]", while a "]" with no open "[" before it stays as it
      // is.
      if (open != std::string::npos && out.find(']', open) == std::string::npos) out += "[]";
      else out.push_back(']');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string ClockText(int64_t millis) {
  return TimeText(server::ClockFromTime(server::TimeFromMillis(millis)), true);
}

}  // namespace

SearchPanel::SearchPanel(widgets::Application& app, SearchFunc search, NameFunc name, OpenFunc open,
                         CloseFunc close)
    : app_(app),
      search_(std::move(search)),
      name_(std::move(name)),
      open_(std::move(open)),
      close_(std::move(close)) {
  field_ = std::make_shared<widgets::InputField>();
  field_->SetLabel("Search: ");
  field_->SetChangedFunc([this](const std::string& text) { Changed(text); });
  field_->SetInputCapture([this](const KeyEvent& key) { return FieldCapture(key); });
  results_view_ = std::make_shared<widgets::TextView>();
  results_view_->SetDynamicColors(true);
  results_view_->SetWrap(false);
  results_view_->SetBorder(true);
  results_view_->SetTitle(" Search ");
  page_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  page_->AddItem(field_, 1, 0, true);
  page_->AddItem(results_view_, 0, 1, false);
  // The worker starts last, once the widgets it redraws exist.
  worker_ = std::thread([this] { Work(); });
}

SearchPanel::~SearchPanel() {
  *alive_ = false;
  {
    MutexLock lock(mu_);
    quit_ = true;
    // Stopping the running search lets the join below return without waiting for that search to
    // finish.
    running_.request_stop();
  }
  wake_.NotifyAll();
  worker_.join();
}

void SearchPanel::Changed(const std::string& text) {
  query_ = search::ParseQuery(text);
  chosen_ = 0;
  {
    MutexLock lock(mu_);
    wanted_ = text;
    ++wanted_generation_;
    // From now on only results of this generation are shown; any earlier batch still queued is
    // dropped.
    shown_generation_ = wanted_generation_;
    running_.request_stop();
  }
  // An empty query searches nothing, so the view shows neither "Searching..." nor old results.
  searching_ = !query_.empty();
  failure_.clear();
  if (query_.empty()) results_.clear();
  wake_.NotifyAll();
  Redraw();
}

void SearchPanel::Refresh() { Changed(field_->text()); }

std::optional<KeyEvent> SearchPanel::FieldCapture(const KeyEvent& key) {
  const int count = static_cast<int>(results_.size());
  switch (key.key) {
    case Key::kUp:
      if (chosen_ > 0) --chosen_;
      Redraw();
      return std::nullopt;
    case Key::kDown:
      if (chosen_ + 1 < count) ++chosen_;
      Redraw();
      return std::nullopt;
    case Key::kEnter:
      // With no results, count is 0 and chosen_ is 0, so Enter does nothing.
      if (chosen_ < count) open_(results_[static_cast<size_t>(chosen_)]);
      return std::nullopt;
    case Key::kEscape: close_(); return std::nullopt;
    // Any other key goes on to the field for editing.
    default: return key;
  }
}

void SearchPanel::Work() {
  // A weak copy, so that queued updates can tell whether the panel is gone.
  std::weak_ptr<bool> alive = alive_;
  uint64_t done_generation = 0;
  for (;;) {
    std::string typed;
    uint64_t generation = 0;
    std::stop_token stop;
    {
      MutexLock lock(mu_);
      while (!quit_ && wanted_generation_ == done_generation) wake_.Wait(mu_);
      if (quit_) return;
      typed = wanted_;
      generation = done_generation = wanted_generation_;
      // Each search gets a fresh stop source, because a requested stop cannot be undone.
      running_ = std::stop_source();
      stop = running_.get_token();
    }
    // Changed has already cleared the results for an empty query on the loop.
    if (search::ParseQuery(typed).empty()) continue;
    auto found = std::make_shared<std::vector<search::Found>>();
    const auto deliver = [&](bool final, std::string failure = {}) {
      // Each screenful is shown as it comes; the panel drops it if the
      // text has changed since.
      auto batch = std::make_shared<std::vector<search::Found>>(*found);
      app_.QueueUpdateDraw([this, alive, batch, generation, final, failure = std::move(failure)] {
        if (alive.expired() || !*alive.lock() || generation != shown_generation_) return;
        results_ = std::move(*batch);
        searching_ = !final;
        failure_ = failure;
        if (chosen_ >= static_cast<int>(results_.size())) chosen_ = 0;
        Redraw();
      });
    };
    size_t delivered = 0;
    Status s = search_(typed, stop, [&](std::span<const search::Found> batch) {
      for (const search::Found& f : batch) {
        if (found->size() >= kSearchResultLimit) break;
        found->push_back(f);
      }
      // The first batch is shown at once and the next only when the limit is reached; everything
      // else waits for the final delivery.
      if (delivered == 0 || found->size() >= kSearchResultLimit) {
        delivered = found->size();
        deliver(found->size() >= kSearchResultLimit);
      }
      // Returning false ends the search at the limit or when a newer text stops it.
      return found->size() < kSearchResultLimit && !stop.stop_requested();
    });
    // A stopped or cancelled search shows nothing; the newer generation will.
    if (stop.stop_requested() || (!s.ok() && s.error().message() == search::Cancelled().message())) {
      continue;
    }
    // A search that failed (a service that has gone) says so rather than
    // "Nothing found".
    deliver(true, s.ok() ? "" : s.error().message());
  }
}

void SearchPanel::Redraw() {
  std::string text;
  // With no results the view shows a single status line: empty, searching, nothing found or the
  // failure.
  if (results_.empty()) {
    text = query_.empty()     ? ""
           : searching_       ? "Searching..."
           : failure_.empty() ? "Nothing found"
                              : Literal("Search failed: " + failure_);
  }
  for (size_t i = 0; i < results_.size(); ++i) {
    const search::Found& f = results_[i];
    std::string who = name_ ? name_(f.conversation) : "";
    if (who.empty()) who = f.conversation;
    const bool chosen = static_cast<int>(i) == chosen_;
    std::string row = chosen ? "[::r]" : "";
    row += Literal(who) + "  " + ClockText(f.record.received_stamp) + " ";
    size_t at = 0;
    for (const search::Span& span : search::MatchSpans(query_, f.record.text)) {
      row += Literal(std::string_view(f.record.text).substr(at, span.begin - at));
      // In the chosen row the reverse attribute stays on, so after each match only colour and bold
      // are reset.
      row += chosen ? "[yellow::rb]" : "[yellow::b]";
      row += Literal(std::string_view(f.record.text).substr(span.begin, span.end - span.begin));
      row += chosen ? "[-:-:r]" : "[-:-:-]";
      at = span.end;
    }
    row += Literal(std::string_view(f.record.text).substr(at));
    // Ends the reverse attribute of the chosen row.
    if (chosen) row += "[-:-:-]";
    text += row + "\n";
  }
  results_view_->SetText(std::move(text));
  // Keep the chosen row in view.
  const int height = std::max(1, results_view_->inner_rect().height);
  const int offset = results_view_->scroll_offset();
  if (chosen_ < offset) {
    results_view_->ScrollTo(chosen_);
  } else if (chosen_ >= offset + height) {
    results_view_->ScrollTo(chosen_ - height + 1);
  }
}

// Returns the row holding the message with this stamp and text, or -1. A binary search finds the
// first row not earlier than the stamp, then checks the rows with that same stamp. If none
// matches, a full scan covers conversations stored out of stamp order.
int RowOfMessage(const Conversation& conversation, int64_t stamp, const std::string& text) {
  const auto at = server::ClockFromTime(server::TimeFromMillis(stamp));
  const TextList& lines = conversation.texts;
  size_t lo = 0;
  size_t hi = lines.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (lines[mid].ts < at) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (size_t row = lo; row < lines.size() && lines[row].ts == at; ++row) {
    if (lines[row].msg == text) return static_cast<int>(row);
  }
  // The stamps are not in order after all: look everywhere.
  for (size_t row = 0; row < lines.size(); ++row) {
    const ConversationLine line = lines[row];
    if (line.ts == at && line.msg == text) return static_cast<int>(row);
  }
  return -1;
}

// Returns the nearest row after from (before it when going backward) whose text matches, wrapping
// round the ends; from itself is checked last. An empty query matches the very next row, and an
// empty conversation or no match gives -1.
int NextMatchingRow(const Conversation& conversation, const search::Query& query, int from,
                    bool backward) {
  const auto rows = static_cast<int>(conversation.texts.size());
  if (rows == 0) return -1;
  for (int step = 1; step <= rows; ++step) {
    int row = backward ? from - step : from + step;
    // Wraps negative rows too: with 5 rows, from 0 going backward, step 1 gives -1, which becomes
    // 4.
    row = ((row % rows) + rows) % rows;
    if (query.empty() || search::Matches(query, conversation.texts[static_cast<size_t>(row)].msg)) {
      return row;
    }
  }
  return -1;
}

}  // namespace ruvo::gui
