#include "gui/conversation.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "widgets/theme.h"

namespace ruvo::gui {

ConversationLine LineOf(const server::MessageRecord& record) {
  return ConversationLine{record.sent,
                          server::ClockFromTime(server::TimeFromMillis(record.received_stamp)),
                          record.text};
}

ConversationLine LinesOnDemand::Line(size_t i) const {
  const size_t index = i / kChunkRows;
  auto it = std::find_if(chunks_.begin(), chunks_.end(),
                         [index](const Chunk& chunk) { return chunk.index == index; });
  if (it == chunks_.end()) {
    if (chunks_.size() == kChunksKept) chunks_.erase(chunks_.begin());
    Chunk chunk{index, {}};
    const size_t first = index * kChunkRows;
    const size_t rows = std::min(kChunkRows, count_ - first);
    chunk.lines.reserve(rows);
    for (const server::MessageRecord& record : read_(first, rows))
      chunk.lines.push_back(LineOf(record));
    chunk.lines.resize(rows);
    chunks_.push_back(std::move(chunk));
  } else if (it + 1 != chunks_.end()) {
    std::rotate(it, it + 1, chunks_.end());  // now the most recently used
  }
  return chunks_.back().lines[i - index * kChunkRows];
}

void TextList::Resolve() const {
  if (!pending_) return;
  if (shared_->load) {
    Loader load = std::move(shared_->load);
    shared_->load = nullptr;
    shared_->stored = load();
    shared_->stored_size = shared_->stored ? shared_->stored->size() : 0;
  }
  size_ = shared_->stored_size;
  pending_ = false;
  std::vector<ConversationLine> waiting = std::move(waiting_);
  waiting_.clear();
  for (ConversationLine& line : waiting) Append(std::move(line));
}

ConversationLine TextList::operator[](size_t i) const {
  Resolve();
  const size_t stored = shared_->stored_size;
  return i < stored ? shared_->stored->Line(i) : shared_->appended[i - stored];
}

void TextList::push_back(ConversationLine line) {
  if (pending_) {
    waiting_.push_back(std::move(line));  // read nothing for an append
    return;
  }
  Append(std::move(line));
}

void TextList::Append(ConversationLine line) const {
  if (!shared_) shared_ = std::make_shared<Shared>();
  std::vector<ConversationLine>& appended = shared_->appended;
  const size_t at = size_ - shared_->stored_size;  // this copy's length of the appended part
  if (at < appended.size()) {
    if (appended[at] == line) {
      ++size_;
      return;
    }
    auto own = std::make_shared<Shared>();
    own->stored = shared_->stored;
    own->stored_size = shared_->stored_size;
    own->appended.assign(appended.begin(), appended.begin() + static_cast<std::ptrdiff_t>(at));
    shared_ = std::move(own);
  }
  shared_->appended.push_back(std::move(line));
  ++size_;
}

const OutboxLine* Conversation::OutboxAt(int row) const {
  const size_t stored = texts.size();
  if (row < 0 || static_cast<size_t>(row) < stored) return nullptr;
  const size_t index = static_cast<size_t>(row) - stored;
  return index < outbox.size() ? &outbox[index] : nullptr;
}

std::optional<widgets::TableCell> Conversation::cell(int row, int column) const {
  if (row < 0 || row >= row_count()) return std::nullopt;
  if (const OutboxLine* waiting = OutboxAt(row)) {
    // Not violet: the phone has not taken it yet.
    widgets::TableCell cell(column == 0 ? TimeText(waiting->ts, clock24)
                                        : waiting->msg + "  [" + waiting->state + "]");
    cell.align = widgets::Align::kLeft;
    const widgets::Theme& theme = widgets::DefaultTheme();
    cell.style =
        terminal::Style{}.Foreground(theme.primary_text).Background(theme.primitive_background);
    cell.transparent = true;
    return cell;
  }
  const ConversationLine line = texts[static_cast<size_t>(row)];
  widgets::TableCell cell(column == 0 ? TimeText(line.ts, clock24) : line.msg);
  cell.align = widgets::Align::kLeft;
  const widgets::Theme& theme = widgets::DefaultTheme();
  cell.style =
      terminal::Style{}.Foreground(theme.primary_text).Background(theme.primitive_background);
  cell.transparent = true;
  if (line.me) cell.SetTextColor(kOwnLineColor);
  return cell;
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  localtime_r(&tt, &local);
  return local;
}

std::string TimeText(const std::tm& local, bool clock24) {
  int hour = local.tm_hour;
  if (!clock24) {
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d %02d:%02d: ", local.tm_mday, local.tm_mon + 1, hour,
                local.tm_min);
  return buf;
}

std::string TimeText(std::chrono::system_clock::time_point t, bool clock24) {
  return TimeText(LocalTime(t), clock24);
}

std::string TraceTime(const std::tm& local, long nanos) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    std::snprintf(buf, sizeof buf, "%09ld", nanos);
    std::string fraction = buf;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = std::labs(offset) / 60;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  out += buf;
  out += local.tm_zone != nullptr ? local.tm_zone : "";
  return out;
}

std::string TraceTime(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count());
  return TraceTime(LocalTime(t), nanos);
}

}  // namespace ruvo::gui
