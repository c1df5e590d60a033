#include "gui/contact_offers.h"

#include <algorithm>

#include "terminal/cell.h"

namespace ruvo::gui {

void ContactDirectory::Set(SearchFunc search) {
  auto shared = std::make_shared<const SearchFunc>(std::move(search));
  MutexLock lock(mu_);
  search_ = std::move(shared);
}

std::vector<ContactOffer> ContactDirectory::Find(std::string_view query, size_t limit) const {
  std::shared_ptr<const SearchFunc> search;
  {
    MutexLock lock(mu_);
    search = search_;
  }
  if (search == nullptr || !*search) return {};
  return (*search)(query, limit);
}

bool IsNameQuery(std::string_view text) {
  for (unsigned char c : text) {
    // Any byte of a character beyond ASCII belongs to a letter here: digits,
    // "+" and the punctuation of numbers are all ASCII.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

// Draws the offers' list under the field, as wide as the field's room and
// as high as the offers, over whatever lies there.
class ContactOffers::Box : public widgets::Widget {
 public:
  Box(const widgets::InputField& field, std::shared_ptr<widgets::List> list)
      : field_(field), list_(std::move(list)) {
    SetClearBackground(false);
  }
  void Draw(widgets::Screen& screen) override {
    const widgets::Rect tel = field_.rect();
    const int label = terminal::StringWidth(field_.label());
    widgets::Rect r;
    r.x = tel.x + label;
    r.y = tel.y + 1;
    r.width = std::max(0, tel.width - label);
    r.height = std::min(list_->item_count() + 2, std::max(0, rect().y + rect().height - r.y));
    list_->SetRect(r);
    list_->Draw(screen);
  }

 private:
  const widgets::InputField& field_;
  std::shared_ptr<widgets::List> list_;
};

ContactOffers::ContactOffers(std::shared_ptr<ContactDirectory> directory,
                             const widgets::InputField& field)
    : directory_(std::move(directory)), list_(std::make_shared<widgets::List>()) {
  list_->SetBorder(true);
  list_->SetTitle(" Contacts matching ");
  list_->ShowSecondaryText(false);
  box_ = std::make_shared<Box>(field, list_);
}

void ContactOffers::Update(const std::string& text) {
  offers_.clear();
  if (directory_ != nullptr && IsNameQuery(text)) offers_ = directory_->Find(text, kMaxOffers);
  list_->Clear();
  for (const ContactOffer& offer : offers_) {
    std::string label = offer.name + "  " + offer.number;
    if (!offer.type.empty()) label += " (" + offer.type + ")";
    list_->AddItem(label, "", nullptr);
  }
}

void ContactOffers::Clear() {
  offers_.clear();
  list_->Clear();
}

bool ContactOffers::HandleKey(const widgets::KeyEvent& key) {
  if (!shown() || (key.key != widgets::Key::kUp && key.key != widgets::Key::kDown)) return false;
  list_->HandleKey(key);
  return true;
}

const ContactOffer* ContactOffers::chosen() const {
  const int current = list_->current_item();
  if (current < 0 || static_cast<size_t>(current) >= offers_.size()) return nullptr;
  return &offers_[static_cast<size_t>(current)];
}

}  // namespace ruvo::gui
