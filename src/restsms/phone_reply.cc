/*
 * Decodes RestSMS's reply body into a PhoneReply. The body is first parsed as one JSON value, then
 * each non-null member whose key matches a field name, ignoring letter case, is type-checked and
 * copied into the reply. Error texts come either from the parser's message with its bracketed tag
 * cut off, or from TypeName's label for the value that had the wrong kind.
 */
#include "restsms/phone_reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/format.h"

namespace ruvo::restsms {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char matters: std::tolower is undefined for negative values
           // other than EOF, and bytes above 0x7F are negative where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is
// what a reader wants to see.
std::string StripExceptionTag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    // For example, "[json.exception.parse_error.101] parse error at..." loses everything through
    // "] ". Text without that pair of characters is returned whole.
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

const char* TypeName(const nlohmann::json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

}  // namespace

Result<PhoneReply> DecodePhoneReply(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // An empty or whitespace-only body gets this fixed message instead of the parser's.
    const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    if (blank) return Error("unexpected end of JSON input");
    return Error(StripExceptionTag(e.what()));
  }
  PhoneReply reply;
  // A top-level null yields the default reply: success false, empty message.
  if (doc.is_null()) return reply;
  if (!doc.is_object()) {
    return Error(Sprintf("cannot decode a JSON %s as a reply object", TypeName(doc)));
  }
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    // Keys are visited in the sorted order of nlohmann's default std::map object. So
    // {"Success":true,"success":false} sets true, then false, and the last match wins.
    if (EqualFold(key, "success")) {
      if (!value.is_boolean()) {
        return Error(Sprintf("cannot decode a JSON %s as the boolean %q", TypeName(value), key));
      }
      reply.success = value.get<bool>();
    } else if (EqualFold(key, "message")) {
      if (!value.is_string()) {
        return Error(Sprintf("cannot decode a JSON %s as the string %q", TypeName(value), key));
      }
      reply.message = value.get<std::string>();
    }
  }
  return reply;
}

}  // namespace ruvo::restsms
