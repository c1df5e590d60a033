#include "terminal/alert.h"

#include "common/utf8.h"

namespace ruvo::terminal {
namespace {

void AppendField(std::string_view text, std::string& out) {
  std::string field;
  while (!text.empty()) {
    size_t len = 0;
    char32_t c = DecodeUtf8(text, len);
    if (len == 0) len = 1;
    text.remove_prefix(len);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = 0xFFFD;
    if (c == ';') c = ',';
    std::string one;
    AppendUtf8(c, one);
    if (field.size() + one.size() > kMaxAlertFieldBytes) break;
    field += one;
  }
  out += field;
}

}  // namespace

std::string NotifySequence(std::string_view title, std::string_view body) {
  std::string out = "\x1b]777;notify;";
  AppendField(title, out);
  out += ';';
  AppendField(body, out);
  out += "\x1b\\";
  return out;
}

}  // namespace ruvo::terminal
