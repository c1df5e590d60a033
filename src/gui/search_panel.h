// The search that "/" opens over the contact list or the message table: a
// "Search: " field over the results, which follow the typing. Each result
// row names the conversation (the contact's name or the number), the time
// and the text with what matched highlighted, newest first. Up and Down
// choose a result, Enter opens it (through OpenFunc), Escape closes the
// panel (through CloseFunc).
//
// Searching runs on a thread of the panel's own so that keys are handled
// while it runs; a newer text stops the search still running for an older
// one, and results of a stopped search are never shown.
//
// Thread safety: everything but the worker belongs to the event-loop task.
// The worker shares only the request (guarded by mu_) and hands results
// over by the application's update queue; the panel's destructor stops and
// joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "search/query.h"
#include "search/search.h"
#include "widgets/application.h"
#include "widgets/flex.h"
#include "widgets/input_field.h"
#include "widgets/text_view.h"

namespace ruvo::gui {

// Runs one search for `typed`, handing the found messages newest first to
// `found` (which returns false to stop); any thread. Cancelled() when `stop`
// was requested.
using SearchFunc =
    std::function<Status(const std::string& typed, std::stop_token stop,
                         const std::function<bool(std::span<const search::Found> batch)>& found)>;

// The results a search shows at most (the first screens; a search for a
// word in every message does not gather them all).
inline constexpr size_t kSearchResultLimit = 500;

class SearchPanel {
 public:
  using OpenFunc = std::function<void(const search::Found& found)>;
  using CloseFunc = std::function<void()>;
  // What a result row calls its conversation: the name or number for the
  // conversation key.
  using NameFunc = std::function<std::string(std::string_view key)>;

  SearchPanel(widgets::Application& app, SearchFunc search, NameFunc name, OpenFunc open,
              CloseFunc close);
  ~SearchPanel();
  SearchPanel(const SearchPanel&) = delete;
  SearchPanel& operator=(const SearchPanel&) = delete;

  // The page: the field over the results.
  const std::shared_ptr<widgets::Flex>& page() const { return page_; }
  widgets::InputField& field() { return *field_; }
  // The query of the text in the field.
  const search::Query& query() const { return query_; }
  // Runs the search again (a message arrived that may match).
  void Refresh();

  // For tests: the results on show and the chosen one.
  const std::vector<search::Found>& results() const { return results_; }
  // Whether the search of the text in the field has not ended yet.
  bool searching() const { return searching_; }
  int chosen() const { return chosen_; }

 private:
  void Changed(const std::string& text);
  std::optional<widgets::KeyEvent> FieldCapture(const widgets::KeyEvent& key);
  void Work();
  void Redraw();

  widgets::Application& app_;
  SearchFunc search_;
  NameFunc name_;
  OpenFunc open_;
  CloseFunc close_;

  std::shared_ptr<widgets::Flex> page_;
  std::shared_ptr<widgets::InputField> field_;
  std::shared_ptr<widgets::TextView> results_view_;
  search::Query query_;
  std::vector<search::Found> results_;
  bool searching_ = false;
  // Why the search shown failed; "" when it did not.
  std::string failure_;
  int chosen_ = 0;
  // The generation of the text in the field; results of an older one are
  // dropped.
  uint64_t shown_generation_ = 0;

  // Shared with the worker. The worker holds `alive_` so that an update it
  // queued finds the panel gone instead of touching it.
  Mutex mu_;
  CondVar wake_;
  std::string wanted_ GUARDED_BY(mu_);
  uint64_t wanted_generation_ GUARDED_BY(mu_) = 0;
  std::stop_source running_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread worker_;
};

// The row of `conversation`'s lines (ordered by time) that holds the
// message sent or received at `stamp` (milliseconds) with `text`; -1 when
// none does.
class Conversation;
int RowOfMessage(const Conversation& conversation, int64_t stamp, const std::string& text);

// The next (or, with `backward`, the previous) row after `from` whose text
// matches `query` (any row for a query without terms), wrapping around; -1
// when no row does.
int NextMatchingRow(const Conversation& conversation, const search::Query& query, int from,
                    bool backward);

}  // namespace ruvo::gui
