/*
 * Keeps named pages in a vector whose order is the drawing order: the last visible page is drawn
 * on top, is front_page and, if it has a widget, the focus target. AddPage replaces any page of
 * the same name, so names stay unique; SendToFront and SendToBack only reorder, and visibility is
 * a flag on each page.
 */
#include "widgets/pages.h"

namespace ruvo::widgets {

int Pages::Find(const std::string& name) const {
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void Pages::AddPage(const std::string& name, std::shared_ptr<Widget> item, bool resize,
                    bool visible) {
  // A replaced page goes to the front, not back to its old place.
  RemovePage(name);
  pages_.push_back(Page{name, std::move(item), resize, visible});
}

void Pages::RemovePage(const std::string& name) {
  const int i = Find(name);
  if (i >= 0) pages_.erase(pages_.begin() + i);
}

bool Pages::HasPage(const std::string& name) const { return Find(name) >= 0; }

void Pages::ShowPage(const std::string& name) {
  const int i = Find(name);
  if (i >= 0) pages_[i].visible = true;
}

void Pages::HidePage(const std::string& name) {
  const int i = Find(name);
  if (i >= 0) pages_[i].visible = false;
}

void Pages::SwitchToPage(const std::string& name) {
  if (Find(name) < 0) return;
  // An unknown name changes nothing; otherwise every other page is hidden.
  for (Page& p : pages_) p.visible = p.name == name;
}

void Pages::SendToFront(const std::string& name) {
  const int i = Find(name);
  if (i < 0) return;
  Page p = std::move(pages_[i]);
  pages_.erase(pages_.begin() + i);
  pages_.push_back(std::move(p));
}

void Pages::SendToBack(const std::string& name) {
  const int i = Find(name);
  if (i < 0) return;
  Page p = std::move(pages_[i]);
  pages_.erase(pages_.begin() + i);
  pages_.insert(pages_.begin(), std::move(p));
}

bool Pages::IsVisible(const std::string& name) const {
  const int i = Find(name);
  return i >= 0 && pages_[i].visible;
}

std::string Pages::front_page() const {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (it->visible) return it->name;
  }
  return "";
}

void Pages::Draw(Screen& screen) {
  DrawBox(screen);
  const Rect inner = inner_rect();
  for (const Page& p : pages_) {
    if (!p.visible || p.item == nullptr) continue;
    // Pages added without resize keep whatever rect they were given.
    if (p.resize) p.item->SetRect(inner);
    p.item->Draw(screen);
  }
}

Widget* Pages::FocusTarget() {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    // Unlike front_page, skips pages that have no widget.
    if (it->visible && it->item != nullptr) return it->item.get();
  }
  return nullptr;
}

std::vector<Widget*> Pages::Children() const {
  // Hidden pages are included.
  std::vector<Widget*> out;
  for (const Page& p : pages_) {
    if (p.item != nullptr) out.push_back(p.item.get());
  }
  return out;
}

}  // namespace ruvo::widgets
