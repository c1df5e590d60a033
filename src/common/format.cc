/*
 * Implements the verbs and quoting declared in format.h. FormatArgs walks the format once, taking
 * one argument per verb in order and turning it into text through PlainText, or through Quote for
 * %q. Quote decodes UTF-8 with a local decoder and escapes whatever IsPrintable rejects, using
 * AppendHex for the numeric escapes. A mismatch between verbs and arguments is written into the
 * output rather than failing.
 */
#include "common/format.h"

#include <charconv>
#include <cstdio>

namespace ruvo {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80); values past
  // U+10FFFF and those in the surrogate range fail as well.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // Besides C0 and C1 controls and DEL, invisible and direction-changing format characters are
  // escaped rather than copied: the soft hyphen, zero-width marks, line and paragraph separators,
  // bidi overrides such as U+202E and the byte order mark.
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  // %0*x pads the lowercase hex to `digits` places, so 0x1 with 2 digits becomes 01.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

std::string PlainText(const FormatArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else if constexpr (std::is_same_v<V, Error>) {
          return v.message();
        } else if constexpr (std::is_same_v<V, FormatArg::List>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += v[i];
          }
          return out + "]";
        } else {
          return std::to_string(v);
        }
      },
      arg.value());
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t len = DecodeUtf8(text, i, &cp);
    // An invalid byte is escaped on its own and the scan moves one byte on, so the next byte gets
    // its own chance to start a valid sequence; "é\xff" keeps é and ends in \xff.
    if (len == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          AppendHex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
          AppendHex(out, "\\u", cp, 4);
        } else {
          AppendHex(out, "\\U", cp, 8);
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone % at the very end is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    bool plus = false;
    if (verb == '+' && i + 1 < format.size()) {
      plus = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    // %% was handled above and never takes an argument; a verb past the last argument prints, for
    // example, %!s(MISSING), and the scan goes on.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (verb) {
      case 'q':
        if (const auto* list = std::get_if<FormatArg::List>(&arg.value())) {
          out += '[';
          for (size_t k = 0; k < list->size(); ++k) {
            if (k > 0) out += ' ';
            out += Quote((*list)[k]);
          }
          out += ']';
        } else {
          out += Quote(PlainText(arg));
        }
        break;
      case 'T': out += arg.type_name(); break;
      case 'd':
      case 's':
      case 'v':
      case 'w':
      default:
        (void)plus;  // lists print in brackets with %v and %+v alike
        out += PlainText(arg);
        break;
    }
  }
  // Leftover arguments are listed by type and value, for example %!(EXTRA int=5, string=x).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name() + "=" + PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace ruvo
