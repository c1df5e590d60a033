/*
 * Lays out and draws multi-line text, optionally styled by inline bracket tags and wrapped to the
 * view's width. Draw splits the text at newlines, turns each line into styled runs with
 * ParseStyleTags (or one run in the base style), and wraps the joined plain text of each line with
 * WrapLine, which returns byte ranges. Each range is then cut out of the runs as pieces that point
 * into them, and the pieces are printed from row_offset_. HandleKey only moves row_offset_ or sets
 * track_end_; Draw applies track_end_ and clamps the offset against the row count.
 */
#include "widgets/text_view.h"

#include <algorithm>

#include "terminal/cell.h"

namespace ruvo::widgets {
namespace {

// The attribute letters a tag's third part may use; AttrsFrom maps each one to a flag.
constexpr std::string_view kAttrLetters = "bdilrsu";

// An empty part keeps the current value and "-" restores the base value; both count as valid.
bool ValidColorPart(std::string_view part) {
  return part.empty() || part == "-" || terminal::ParseColor(part).has_value();
}

bool ValidAttrPart(std::string_view part) {
  if (part.empty() || part == "-") return true;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return kAttrLetters.find(c) != std::string_view::npos; });
}

// Splits a tag's content at ':' into at most three parts; false when it is
// no tag.
bool SplitTag(std::string_view content, std::string_view parts[3], int& count) {
  // Empty brackets and contents over 40 bytes are never tags and stay as text.
  if (content.empty() || content.size() > 40) return false;
  count = 0;
  size_t start = 0;
  for (;;) {
    const size_t colon = content.find(':', start);
    // Checked before storing, so a fourth part, as in "a:b:c:d", rejects the tag and parts[] is
    // never written past three.
    if (count == 3) return false;
    // When there is no colon, npos as the length takes the rest of the content.
    parts[count++] = content.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (!ValidColorPart(parts[0])) return false;
  if (count > 1 && !ValidColorPart(parts[1])) return false;
  if (count > 2 && !ValidAttrPart(parts[2])) return false;
  return true;
}

// Letters outside the list are ignored here, though ValidAttrPart has already rejected them.
uint8_t AttrsFrom(std::string_view letters) {
  uint8_t a = terminal::kAttrNone;
  for (char c : letters) {
    switch (c) {
      case 'b': a |= terminal::kAttrBold; break;
      case 'd': a |= terminal::kAttrDim; break;
      case 'i': a |= terminal::kAttrItalic; break;
      case 'l': a |= terminal::kAttrBlink; break;
      case 'r': a |= terminal::kAttrReverse; break;
      case 's': a |= terminal::kAttrStrikeThrough; break;
      case 'u': a |= terminal::kAttrUnderline; break;
      default: break;
    }
  }
  return a;
}

// Merges text into the previous run when the style matches and drops empty text, so runs never
// hold empty strings.
void Append(std::vector<StyledRun>& runs, std::string_view text, Style style) {
  if (text.empty()) return;
  if (!runs.empty() && runs.back().style == style) {
    runs.back().text.append(text);
  } else {
    runs.push_back(StyledRun{std::string(text), style});
  }
}

}  // namespace

// plain_start marks text not yet added to a run; that text is added in the style in force before
// each tag, and the tag itself is never shown.
std::vector<StyledRun> ParseStyleTags(std::string_view text, Style base) {
  std::vector<StyledRun> runs;
  Style style = base;
  size_t plain_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    const size_t close = text.find(']', i + 1);
    // Without a closing bracket nothing further can be a tag; the rest is added as plain text
    // after the loop.
    if (close == std::string_view::npos) break;
    std::string_view content = text.substr(i + 1, close - i - 1);
    std::string_view parts[3];
    int count = 0;
    // "[tag[]" shows "[tag]".
    if (content.size() >= 2 && content.back() == '[' && content.find('[') == content.size() - 1) {
      Append(runs, text.substr(plain_start, i - plain_start), style);
      Append(runs, "[", style);
      Append(runs, content.substr(0, content.size() - 1), style);
      Append(runs, "]", style);
      i = plain_start = close + 1;
      continue;
    }
    // A '[' inside the content or an invalid tag leaves the bracket as text and moves on by one
    // byte, so an inner '[' can still start a tag.
    if (content.find('[') != std::string_view::npos || !SplitTag(content, parts, count)) {
      ++i;
      continue;
    }
    Append(runs, text.substr(plain_start, i - plain_start), style);
    // "[-]" restores the whole base style: colours and attributes.
    if (content == "-") {
      style = base;
    } else {
      // "[:blue]" changes only the background: an empty part keeps the current value and "-"
      // restores the base one.
      if (parts[0] == "-") style.fg = base.fg;
      else if (!parts[0].empty()) style.fg = *terminal::ParseColor(parts[0]);
      if (count > 1) {
        if (parts[1] == "-") style.bg = base.bg;
        else if (!parts[1].empty()) style.bg = *terminal::ParseColor(parts[1]);
      }
      if (count > 2) {
        if (parts[2] == "-") style.attrs = base.attrs;
        else if (!parts[2].empty()) style.attrs = AttrsFrom(parts[2]);
      }
    }
    i = plain_start = close + 1;
  }
  Append(runs, text.substr(plain_start), style);
  return runs;
}

// Returns [begin, end) byte ranges of the line, one per row. Rows break on grapheme boundaries and
// are measured in terminal columns.
std::vector<std::pair<size_t, size_t>> WrapLine(std::string_view line, int width, bool word_wrap) {
  std::vector<std::pair<size_t, size_t>> rows;
  const std::vector<terminal::Grapheme> gs = terminal::SplitGraphemes(line);
  // An empty line still gives one row, so blank lines take space on screen; a width of 0 or less
  // puts the whole line in one row.
  if (gs.empty() || width <= 0) {
    rows.emplace_back(0, line.size());
    return rows;
  }
  const size_t n = gs.size();
  // A grapheme counts as a space when its first byte is ' '.
  auto is_space = [&](size_t k) { return line[gs[k].begin] == ' '; };
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    int used = 0;
    size_t after_space = 0;  // the grapheme after the last space in the row; 0: none
    while (j < n && used + gs[j].width <= width) {
      used += gs[j].width;
      if (is_space(j)) after_space = j + 1;
      ++j;
    }
    // A grapheme wider than the row gets a row of its own, so the loop always moves forward.
    if (j == i) j = i + 1;  // wider than the row: alone, cut off
    size_t end = j;
    // Breaks after the last space when the next grapheme would split a word. For example, "ab cd"
    // at width 4 gives "ab " (bytes 0 to 3), then "cd".
    if (word_wrap && j < n && !is_space(j) && after_space > i) end = after_space;
    rows.emplace_back(gs[i].begin, gs[end - 1].end);
    i = end;
    // A row that was broken does not start with the spaces at the break.
    if (word_wrap) {
      while (i < n && is_space(i)) ++i;
    }
  }
  return rows;
}

TextView::TextView() : text_color_(DefaultTheme().primary_text) {}

// The scroll position is kept; the next Draw clamps it to the new text.
void TextView::SetText(std::string text) { text_ = std::move(text); }

void TextView::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  // Stored before the empty-area return, so HandleKey's paging falls back to one row.
  page_rows_ = inner.height;
  if (inner.width <= 0 || inner.height <= 0) return;
  const Style base = BackgroundStyle().Foreground(text_color_);

  // Lay the text out as rows of styled pieces.
  struct Piece {
    std::string_view text;
    Style style;
  };
  std::vector<std::vector<Piece>> rows;
  std::vector<std::vector<StyledRun>> lines_runs;
  size_t start = 0;
  // Uses <= so that text ending in a newline gives a final empty line. For example, "a\n" gives
  // "a" and "", and empty text gives one empty line.
  while (start <= text_.size()) {
    size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) nl = text_.size();
    std::string_view raw(text_.data() + start, nl - start);
    // Drops the '\r' of a CRLF line ending.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // With dynamic colours off, brackets are shown as written.
    lines_runs.push_back(dynamic_colors_
                             ? ParseStyleTags(raw, base)
                             : std::vector<StyledRun>{StyledRun{std::string(raw), base}});
    start = nl + 1;
    if (nl == text_.size()) break;
  }
  for (const auto& runs : lines_runs) {
    std::string plain;
    // Wrapping works on the text without tags, so tags take no width and ranges index this joined
    // string.
    for (const auto& r : runs) plain += r.text;
    const auto ranges = wrap_ ? WrapLine(plain, inner.width, word_wrap_)
                              : std::vector<std::pair<size_t, size_t>>{{0, plain.size()}};
    for (const auto& [b, e] : ranges) {
      std::vector<Piece> row;
      size_t pos = 0;
      for (const auto& r : runs) {
        const size_t rb = pos, re = pos + r.text.size();
        pos = re;
        // Keeps the part of run [rb, re) that overlaps row [b, e); a run that crosses a row break
        // is split into two pieces.
        const size_t from = std::max(rb, b), to = std::min(re, e);
        if (from < to)
          row.push_back(Piece{std::string_view(r.text).substr(from - rb, to - from), r.style});
      }
      rows.push_back(std::move(row));
    }
  }

  const int total = static_cast<int>(rows.size());
  const int last = std::max(0, total - inner.height);
  // A view that cannot scroll always shows the top, whatever the keys did.
  if (!scrollable_) row_offset_ = 0;
  if (track_end_) row_offset_ = last;
  row_offset_ = std::clamp(row_offset_, 0, last);
  for (int r = 0; r < inner.height && row_offset_ + r < total; ++r) {
    const auto& row = rows[row_offset_ + r];
    int width = 0;
    // The whole row's width is needed to place centred or right-aligned rows.
    for (const Piece& p : row) width += terminal::StringWidth(p.text);
    int x = inner.x;
    if (align_ == Align::kCenter) x += std::max(0, (inner.width - width) / 2);
    if (align_ == Align::kRight) x += std::max(0, inner.width - width);
    for (const Piece& p : row) {
      const int room = inner.x + inner.width - x;
      if (room <= 0) break;
      // PrintText returns the columns it used, so the next piece starts where this one ended.
      x += terminal::PrintText(screen, x, inner.y + r, room, p.text, p.style);
    }
  }
}

bool TextView::HandleKey(const KeyEvent& key) {
  if (!scrollable_) return false;
  const int page = std::max(1, page_rows_);
  switch (key.key) {
    case Key::kUp: row_offset_--; break;
    case Key::kDown: row_offset_++; break;
    case Key::kPgUp: row_offset_ -= page; break;
    case Key::kPgDn: row_offset_ += page; break;
    case Key::kHome: row_offset_ = 0; break;
    // End only sets following; the offset is computed at the next draw, when the row count is
    // known.
    case Key::kEnd: track_end_ = true; return true;
    default: return false;
  }
  track_end_ = false;
  // Only the lower bound is checked here; Draw clamps the upper one, because the row count depends
  // on the layout.
  if (row_offset_ < 0) row_offset_ = 0;
  return true;
}

}  // namespace ruvo::widgets
