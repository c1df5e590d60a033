// Starting a conversation by name: letters typed into "Tel: " search the
// address book, and the numbers of the matching contacts are offered in a
// box under the field (Up and Down choose, Enter takes the chosen number).
//
// ContactDirectory is where the search comes from: the address book's loader
// sets it (again after each reload) on its own thread, the interface asks it
// on the event-loop task.
//
// Thread safety: ContactDirectory's methods may be called from any thread.
// ContactOffers belongs to the interface's event-loop task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/widget.h"

namespace ruvo::gui {

// One number of a contact whose name matched.
struct ContactOffer {
  std::string name;
  std::string number;  // as the card writes it
  std::string type;    // the card's kind of the number ("cell"); "" when none
};

class ContactDirectory {
 public:
  // The matches of a name typed so far, best first, at most `limit`.
  using SearchFunc = std::function<std::vector<ContactOffer>(std::string_view query, size_t limit)>;

  // The search of the address book as now read; must be safe to call from
  // any thread.
  void Set(SearchFunc search) EXCLUDES(mu_);
  // None before an address book is read.
  std::vector<ContactOffer> Find(std::string_view query, size_t limit) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const SearchFunc> search_ GUARDED_BY(mu_);
};

// True when `text` is a name being typed rather than a number: it holds a
// letter.
bool IsNameQuery(std::string_view text);

// The offers under the "Tel: " field.
class ContactOffers {
 public:
  // At most this many numbers are offered at once.
  static constexpr size_t kMaxOffers = 8;

  // `field` is the "Tel: " field the box stands under; `directory` may be
  // null (no address book: nothing is ever offered).
  ContactOffers(std::shared_ptr<ContactDirectory> directory, const widgets::InputField& field);

  // The box, as a page drawn over the main page while offers are shown.
  std::shared_ptr<widgets::Widget> box() const { return box_; }

  // Searches again for what the field holds: offers for a name, none for a
  // number or an empty field.
  void Update(const std::string& text);
  // No offers.
  void Clear();
  bool shown() const { return !offers_.empty(); }
  // Up and Down move the choice while offers are shown; true when used.
  bool HandleKey(const widgets::KeyEvent& key);
  // The chosen offer; null when none is shown.
  const ContactOffer* chosen() const;

 private:
  class Box;

  std::shared_ptr<ContactDirectory> directory_;
  std::shared_ptr<widgets::List> list_;
  std::shared_ptr<widgets::Widget> box_;  // a Box
  std::vector<ContactOffer> offers_;
};

}  // namespace ruvo::gui
