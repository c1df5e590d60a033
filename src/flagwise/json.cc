// The JSON form of the command tree, written by hand so that key order,
// escapes and number forms are exactly what readers of it expect.

#include <charconv>
#include <cmath>

#include "flagwise/flagwise.h"

namespace ruvo::flagwise {
namespace {

void AppendHex4(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// A JSON string: control characters, "<", ">", "&" and the two line
// separators as \uXXXX; bytes that are not UTF-8 as \ufffd.
void WriteString(std::string& out, std::string_view text) {
  out += '"';
  for (std::string_view c : SplitCodePoints(text)) {
    const auto b0 = static_cast<unsigned char>(c.front());
    if (c.size() == 1) {
      if (b0 >= 0x80) {
        out += "\\ufffd";
      } else if (b0 == '"') {
        out += "\\\"";
      } else if (b0 == '\\') {
        out += "\\\\";
      } else if (b0 == '\n') {
        out += "\\n";
      } else if (b0 == '\r') {
        out += "\\r";
      } else if (b0 == '\t') {
        out += "\\t";
      } else if (b0 < 0x20 || b0 == '<' || b0 == '>' || b0 == '&') {
        AppendHex4(out, b0);
      } else {
        out += c;
      }
      continue;
    }
    if (c == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (c == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += c;
    }
  }
  out += '"';
}

// Plain decimal for ordinary magnitudes, exponent form below 1e-6 and from
// 1e21 on; the shortest digits that read back to the same double. JSON has
// no infinities or NaN: those are written as null.
void WriteFloat(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[400];
  const double magnitude = std::fabs(x);
  // Zero is kept out of the exponent form, so 0 and -0 print as "0" and "-0". Examples: 0.5 stays
  // "0.5", 1e-7 becomes "1e-07" before the trim below, and 1e21 becomes "1e+21".
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto res = std::to_chars(
      buf, buf + sizeof buf, x, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" becomes "1e-7".
  const size_t n = text.size();
  // to_chars writes at least two exponent digits; one leading zero after "e-" is dropped, so
  // "1e-07" becomes "1e-7". "1e-300" and positive exponents are kept. The n >= 4 test keeps the
  // indexing in range.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

// Writes one element. A Duration is written as its bare tick count, in Duration's own unit. A
// string goes through WriteString with its escapes. A type outside these five branches writes
// nothing.
template <typename T>
void WriteScalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    WriteFloat(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    out += std::to_string(v.count());
  }
}

// std::vector<bool> is handled on its own because its elements are proxies, not bool; each is cast
// so that WriteScalar picks the bool branch. Any other type with begin(), except std::string,
// becomes a JSON array, and scalars are written bare.
void WriteValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<bool>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            WriteScalar(out, static_cast<bool>(v[i]));
          }
          out += ']';
        } else if constexpr (requires { v.begin(); } && !std::is_same_v<V, std::string>) {
          out += '[';
          bool first = true;
          for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            WriteScalar(out, e);
          }
          out += ']';
        } else {
          WriteScalar(out, v);
        }
      },
      value);
}

// An absent value is written as null, for example the Options of an argument that has no allowed
// values.
void WriteOptional(std::string& out, const std::optional<Value>& value) {
  if (value.has_value()) {
    WriteValue(out, *value);
  } else {
    out += "null";
  }
}

void WriteBool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Keys follow the field order of Arg; is_secret and default_from_file are not written. Both value
// fields go through Shown, so a secret argument's texts never reach the output.
void WriteArg(std::string& out, const Arg& arg) {
  out += "{\"Name\":";
  WriteString(out, arg.name);
  out += ",\"ShortName\":";
  WriteString(out, arg.short_name);
  out += ",\"IsVariadic\":";
  WriteBool(out, arg.is_variadic);
  out += ",\"IsMandatory\":";
  WriteBool(out, arg.is_mandatory);
  out += ",\"Options\":";
  WriteOptional(out, arg.options);
  out += ",\"DefaultValue\":";
  WriteValue(out, arg.Shown(arg.default_value));
  out += ",\"Value\":";
  if (arg.value.has_value()) {
    WriteValue(out, arg.Shown(*arg.value));
  } else {
    out += "null";
  }
  out += ",\"Description\":";
  WriteString(out, arg.description);
  out += ",\"IsFlag\":";
  WriteBool(out, arg.is_flag);
  out += ",\"Type\":";
  WriteString(out, arg.type);
  out += '}';
}

// The selected subcommand is written twice: once in Commands and again under Command. Both maps
// iterate in key order, so Commands and Args come out sorted by name, while ArgNames keeps
// declaration order. flags_short is not written.
void WriteCommand(std::string& out, const CommandConfig& command) {
  out += "{\"Name\":";
  WriteString(out, command.name);
  out += ",\"Commands\":{";
  bool first = true;
  for (const auto& [name, sub] : command.commands) {
    if (!first) out += ',';
    first = false;
    WriteString(out, name);
    out += ':';
    WriteCommand(out, *sub);
  }
  out += "},\"Command\":";
  if (command.command != nullptr) {
    WriteCommand(out, *command.command);
  } else {
    out += "null";
  }
  out += ",\"Args\":{";
  first = true;
  for (const auto& [name, arg] : command.args) {
    if (!first) out += ',';
    first = false;
    WriteString(out, name);
    out += ':';
    WriteArg(out, *arg);
  }
  out += "},\"ArgNames\":[";
  for (size_t i = 0; i < command.arg_names.size(); ++i) {
    if (i > 0) out += ',';
    WriteString(out, command.arg_names[i]);
  }
  out += "],\"Description\":";
  WriteString(out, command.description);
  out += '}';
}

}  // namespace

// Parse writes this text as is, so it has no trailing newline.
std::string ToJson(const CommandConfig& command) {
  std::string out;
  WriteCommand(out, command);
  return out;
}

}  // namespace ruvo::flagwise
