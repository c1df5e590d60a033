/*
 * Builds terminal escape sequences for notifications and the clipboard: AppendField cleans each
 * notification field and cuts it to length, and clipboard text travels as base64.
 */
#include "terminal/alert.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace ruvo::terminal {
namespace {

void AppendField(std::string_view text, std::string& out) {
  std::string field;
  while (!text.empty()) {
    size_t len = 0;
    char32_t c = DecodeUtf8(text, len);
    // When the decoder consumes nothing, the loop still advances one byte, so it always ends.
    if (len == 0) len = 1;
    text.remove_prefix(len);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = 0xFFFD;
    if (c == ';') c = ',';
    std::string one;
    AppendUtf8(c, one);
    // Only whole characters are kept: a character that would pass the limit ends the field rather
    // than being cut mid-bytes.
    if (field.size() + one.size() > kMaxAlertFieldBytes) break;
    field += one;
  }
  out += field;
}

// Standard base64 with padding; a dozen lines here rather than a library for
// one small encoder.
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // A group of n bytes gives n+1 digits followed by '=' pads; for example, one byte yields two
    // digits and two pads.
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

}  // namespace

std::string ClipboardSequence(std::string_view text) { return "\x1b]52;c;" + Base64(text) + "\a"; }

std::string NotifySequence(std::string_view title, std::string_view body) {
  std::string out = "\x1b]777;notify;";
  AppendField(title, out);
  out += ';';
  AppendField(body, out);
  out += "\x1b\\";
  return out;
}

}  // namespace ruvo::terminal
