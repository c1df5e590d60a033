// A stack of named pages, drawn back to front: every visible page is drawn,
// later ones over earlier ones. Pages added with `resize` fill the
// container; others keep the rectangle they were given.
//
// The focus item is the front-most visible page. Showing, hiding and
// reordering pages does not move the focus; the program sets it.
//
// Not thread-safe (see widget.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "widgets/widget.h"

namespace ruvo::widgets {

class Pages : public Widget {
 public:
  // Adds a page at the front. A page of the same name is replaced.
  void AddPage(const std::string& name, std::shared_ptr<Widget> item, bool resize, bool visible);
  void RemovePage(const std::string& name);
  bool HasPage(const std::string& name) const;
  int page_count() const { return static_cast<int>(pages_.size()); }

  // Makes the page visible (others keep their visibility).
  void ShowPage(const std::string& name);
  void HidePage(const std::string& name);
  // Makes the page the only visible one.
  void SwitchToPage(const std::string& name);
  void SendToFront(const std::string& name);
  void SendToBack(const std::string& name);
  bool IsVisible(const std::string& name) const;
  // The name of the front-most visible page, or "" when none is visible.
  std::string front_page() const;

  void Draw(Screen& screen) override;
  Widget* FocusTarget() override;
  std::vector<Widget*> Children() const override;

 private:
  struct Page {
    std::string name;
    std::shared_ptr<Widget> item;
    bool resize;
    bool visible;
  };
  int Find(const std::string& name) const;
  std::vector<Page> pages_;  // back to front
};

}  // namespace ruvo::widgets
