// printf-style formatting with the verbs the program's messages use.
//
//   %s %v  the plain value          %d  a decimal integer
//   %q     a double-quoted text with backslash escapes
//   %w     the text of an Error (Errorf keeps it as the cause)
//   %T     the value's type name ("string", "int", "bool", "float64", "[]string")
//   %+v    a list in brackets, elements separated by spaces ("[a b c]")
//   %%     a percent sign
// A verb without an argument prints "%!v(MISSING)"; extra arguments are
// appended as "%!(EXTRA ...)", so a wrong call never crashes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace ruvo {

// One formatting argument, converted from the caller's value.
class FormatArg {
 public:
  using List = std::vector<std::string>;
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Error, List>;

  FormatArg(const char* text) : value_(std::string(text ? text : "")), type_("string") {}  // NOLINT
  FormatArg(std::string_view text) : value_(std::string(text)), type_("string") {}         // NOLINT
  FormatArg(const std::string& text) : value_(text), type_("string") {}                    // NOLINT
  FormatArg(bool b) : value_(b), type_("bool") {}                                          // NOLINT
  FormatArg(char c) : value_(std::string(1, c)), type_("string") {}                        // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  FormatArg(T n)  // NOLINT
      : value_(std::is_signed_v<T> ? Value(static_cast<int64_t>(n))
                                   : Value(static_cast<uint64_t>(n))),
        type_(std::is_signed_v<T> ? "int" : "uint") {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FormatArg(T x) : value_(static_cast<double>(x)), type_("float64") {}                  // NOLINT
  FormatArg(const Error& e) : value_(e), type_("*errors.errorString") {}                // NOLINT
  FormatArg(const std::vector<std::string>& list) : value_(list), type_("[]string") {}  // NOLINT
  // An argument with an explicit type name for %T.
  FormatArg(Value value, std::string type_name)
      : value_(std::move(value)), type_(std::move(type_name)) {}

  const Value& value() const { return value_; }
  const std::string& type_name() const { return type_; }

 private:
  Value value_;
  std::string type_;
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

// Formats like Go's fmt.Sprintf for the verbs above.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg converted[] = {FormatArg(args)...};
    return FormatArgs(format, converted);
  }
}

// The text in double quotes with ", \ and non-printable characters escaped
// (\a \b \f \n \r \t \v, \xNN for other bytes below 0x20 and 0x7f, \uNNNN for
// other non-printable code points, \ufffd... as \xNN for invalid UTF-8).
std::string Quote(std::string_view text);

// An Error with the formatted text; the first Error argument consumed by %w
// becomes its cause and its code the new error's code.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  const Error* cause = nullptr;
  if constexpr (sizeof...(Args) > 0) {
    if (format.find("%w") != std::string_view::npos) {
      auto pick = [&cause](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
          if (cause == nullptr) cause = &a;
        }
      };
      (pick(args), ...);
    }
  }
  if (cause != nullptr) return Error(std::move(text), cause->code(), *cause);
  return Error(std::move(text));
}

}  // namespace ruvo
