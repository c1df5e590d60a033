// The terminal's own ways of getting the user's attention, outside the drawn
// screen: the bell, and the desktop notification that some terminals raise
// for an OSC 777 "notify" sequence (others ignore it); and the OSC 52
// request that puts a text on the clipboard.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ruvo::terminal {

// The longest title or body put into a notification sequence, in bytes.
inline constexpr size_t kMaxAlertFieldBytes = 200;

// ESC ] 777 ; notify ; TITLE ; BODY ESC \ with `title` and `body` made safe:
// invalid UTF-8 and every control character (C0, DEL, C1), which could end
// the sequence early and smuggle others in, become U+FFFD; ";" (the field
// separator) becomes ","; each field is cut to kMaxAlertFieldBytes.
std::string NotifySequence(std::string_view title, std::string_view body);

// ESC ] 52 ; c ; BASE64 BEL: asks the terminal to put `text` on the
// clipboard. The text travels in base64, so nothing in it can end the
// sequence early.
std::string ClipboardSequence(std::string_view text);

// The bell: the control character 7.
inline constexpr std::string_view kBellSequence = "\a";

}  // namespace ruvo::terminal
