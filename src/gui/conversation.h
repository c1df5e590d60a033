// The interface's model of the conversations: one `Conversation` per
// counterpart number, each a list of `ConversationLine` lines (the stored ones read from
// the store as they are shown, those added during the run kept in memory),
// and the content provider that lets the message table draw a conversation.
//
// `Conversation` is a plain value: copying it copies the number and the lines at
// that moment (sharing, not copying, what was read or is still to be read
// from the store). The table is given its own copy each time a conversation
// is shown, so it never sees lines appended later to the map entry.
//
// Not thread-safe: conversations belong to the event-loop task, like the
// widgets. TimeText and TraceTime are pure and safe from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/message.h"
#include "terminal/style.h"
#include "widgets/table.h"

namespace ruvo::gui {

// The text colour of the user's own lines: violet as a 24-bit value.
inline constexpr terminal::Color kOwnLineColor = terminal::Color::Rgb(0xEE, 0x82, 0xEE);

// One line of a conversation.
struct ConversationLine {
  bool me = false;                           // sent from the desktop
  std::chrono::system_clock::time_point ts;  // sent or received
  std::string msg;

  bool operator==(const ConversationLine&) const = default;
};

// A message of the conversation that is still in the outbox: shown after
// the conversation's lines, in the ordinary colour, with its state in words
// at the end ("queued, next try 14:05:10").
struct OutboxLine {
  uint64_t id = 0;
  std::chrono::system_clock::time_point ts;  // when it was written
  std::string msg;
  std::string state;         // the words shown after the text
  bool can_act = false;      // r and d apply (not while it is being sent)
  bool unconfirmed = false;  // k applies

  bool operator==(const OutboxLine&) const = default;
};

// The stored lines of one conversation, oldest first, as the message
// table reads them: a row at a time, only those on screen.
class StoredLines {
 public:
  virtual ~StoredLines() = default;
  virtual size_t size() const = 0;
  // Line i, i < size().
  virtual ConversationLine Line(size_t i) const = 0;
};

// The line a stored record shows as.
ConversationLine LineOf(const server::MessageRecord& record);

// Stored lines held in memory.
class LinesInMemory : public StoredLines {
 public:
  explicit LinesInMemory(std::vector<ConversationLine> lines) : lines_(std::move(lines)) {}
  size_t size() const override { return lines_.size(); }
  ConversationLine Line(size_t i) const override { return lines_[i]; }

 private:
  std::vector<ConversationLine> lines_;
};

// Stored lines read from the store when asked for, a chunk of rows at a
// time, keeping the few chunks used last: memory and the cost of a row stay
// the same whatever the length of the conversation. A row the store no
// longer gives (a record damaged since its layout was read) shows empty.
class LinesOnDemand : public StoredLines {
 public:
  // The records of rows [row, row + count), fewer when some cannot be read.
  using ReadRows = std::function<std::vector<server::MessageRecord>(size_t row, size_t count)>;
  static constexpr size_t kChunkRows = 64;
  static constexpr size_t kChunksKept = 8;

  LinesOnDemand(size_t count, ReadRows read) : count_(count), read_(std::move(read)) {}
  size_t size() const override { return count_; }
  ConversationLine Line(size_t i) const override;

 private:
  struct Chunk {
    size_t index = 0;  // rows [index * kChunkRows, ...)
    std::vector<ConversationLine> lines;
  };
  size_t count_;
  ReadRows read_;
  mutable std::vector<Chunk> chunks_;  // the most recently used last
};

// The lines of one conversation, oldest first: the stored ones, read only
// when first used, and those appended since. A list made from a loader reads
// nothing until one of its lines or its size is asked for (appends before
// then wait beside it); the loader gives the lines stored when the list was
// made, and appends come after them.
//
// Copies share the lines: a copy costs the same whatever the length, and
// each copy keeps its own length, so lines appended to one are not seen by
// the others (the table's copy keeps its row numbers while the
// conversation grows). Appending the line another copy has appended at the
// same place shares it too; any other append to a list that another copy
// has outgrown gives the list an appended part of its own.
class TextList {
 public:
  using Loader = std::function<std::shared_ptr<const StoredLines>()>;

  TextList() = default;
  explicit TextList(Loader load) : shared_(std::make_shared<Shared>()), pending_(true) {
    shared_->load = std::move(load);
  }
  // A list whose stored lines, read on first use, are held in memory.
  explicit TextList(std::function<std::vector<ConversationLine>()> load)
      : TextList(
            Loader([load = std::move(load)] { return std::make_shared<LinesInMemory>(load()); })) {}

  // Whether the stored lines have been opened.
  bool loaded() const { return !shared_ || !shared_->load; }

  size_t size() const {
    Resolve();
    return size_;
  }
  bool empty() const { return size() == 0; }
  ConversationLine operator[](size_t i) const;
  ConversationLine back() const { return (*this)[size() - 1]; }
  void push_back(ConversationLine line);

 private:
  struct Shared {
    Loader load;                                // set until the stored lines are opened
    std::shared_ptr<const StoredLines> stored;  // null: none
    size_t stored_size = 0;
    std::vector<ConversationLine> appended;  // the longest copy's appended lines
  };
  // Opens the stored lines when no copy has, takes their length and
  // appends what waited.
  void Resolve() const;
  void Append(ConversationLine line) const;

  mutable std::shared_ptr<Shared> shared_;
  mutable size_t size_ = 0;
  mutable bool pending_ = false;                   // made from a loader, length not yet taken
  mutable std::vector<ConversationLine> waiting_;  // appended while pending_
};

// One conversation; also the content provider of the message table, which
// cannot change it (every changing operation does nothing).
class Conversation : public widgets::TableContent {
 public:
  Conversation() = default;
  explicit Conversation(std::string number) : with(std::move(number)) {}

  std::string with;                // the counterpart's number; empty means none
  TextList texts;                  // oldest first
  std::vector<OutboxLine> outbox;  // after the texts, in the order written
  bool clock24 = false;            // time texts on the 24-hour clock

  // The outbox line shown in table row `row`, or nullptr for a sent or
  // received line.
  const OutboxLine* OutboxAt(int row) const;

  void Clear() override {}
  // Column 0 holds the time text, every other column the message; no cell
  // outside the lines. Made anew on every call.
  std::optional<widgets::TableCell> cell(int row, int column) const override;
  int column_count() const override { return 2; }
  int row_count() const override { return static_cast<int>(texts.size() + outbox.size()); }
  void InsertColumn(int) override {}
  void InsertRow(int) override {}
  void RemoveColumn(int) override {}
  void RemoveRow(int) override {}
  void SetCell(int, int, const widgets::TableCell&) override {}
};

// Number (as it came: typed, pushed or stored) -> conversation.
using ConversationMap = std::map<std::string, Conversation, std::less<>>;

// "D/M hh:mm: ": day and month without leading zeros, the hour on the
// 12-hour clock (12 for midnight and noon) and the minute with two digits,
// a colon and a space; no year, seconds or AM/PM. With `clock24` the hour
// is on the 24-hour clock (00 to 23).
std::string TimeText(const std::tm& local, bool clock24 = false);
// TimeText of a point in time in the local time zone.
std::string TimeText(std::chrono::system_clock::time_point t, bool clock24 = false);

// "YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE": the fraction without
// trailing zeros and left out when zero.
std::string TraceTime(const std::tm& local, long nanos);
// TraceTime of a point in time in the local time zone.
std::string TraceTime(std::chrono::system_clock::time_point t);

// The local time of `t` (localtime_r).
std::tm LocalTime(std::chrono::system_clock::time_point t);

}  // namespace ruvo::gui
