// Query-component escaping for the RestSMS send URL.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::restsms {

// Escapes `text` as one query component: ASCII letters, digits and "-_.~"
// stay, a space becomes "+", every other byte becomes "%XX" with upper-case
// hex digits. Works on bytes, so UTF-8 letters turn into one escape per byte.
std::string QueryEscape(std::string_view text);

}  // namespace ruvo::restsms
