// The default colours of every widget.
//
// Widgets take their colours from DefaultTheme() when they are created; a
// program changes colours per widget, not here. Constant; safe from any
// thread.
#pragma once

#include "terminal/style.h"

namespace ruvo::widgets {

using terminal::Color;

struct Theme {
  Color primitive_background = terminal::colors::kBlack;  // every widget's background
  Color contrast_background = terminal::colors::kBlue;    // input fields
  Color more_contrast_background = terminal::colors::kGreen;
  Color border = terminal::colors::kWhite;
  Color title = terminal::colors::kWhite;
  Color graphics = terminal::colors::kWhite;
  Color primary_text = terminal::colors::kWhite;     // normal text
  Color secondary_text = terminal::colors::kYellow;  // labels
  Color tertiary_text = terminal::colors::kGreen;
  Color inverse_text = terminal::colors::kBlue;
  Color contrast_secondary_text = terminal::colors::kNavy;
};

const Theme& DefaultTheme();

}  // namespace ruvo::widgets
