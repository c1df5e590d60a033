// The dynamic values that the command-line parser stores in its records.
//
// A `Value` is one of the five argument types (a boolean, a signed 64-bit
// integer, a 64-bit float, a text, a duration) or a list of one of them. The
// helpers here name a value's type, print it in the plain form of the usage
// text and error messages ("[a b]" for lists, "1h30m0s" for durations), and
// convert a command-line text into a value of a given type.
//
// Pure functions on plain data; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace ruvo::flagwise {

// A signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

using Value = std::variant<bool, int64_t, double, std::string, Duration,  //
                           std::vector<bool>, std::vector<int64_t>, std::vector<double>,
                           std::vector<std::string>, std::vector<Duration>>;

// The argument type names kept in `Arg::type`.
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeFloat = "float64";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeDuration = "Duration";

// The short type name of `value`: "bool", "int", "float64", "string",
// "Duration", or "[]" and the element's name for a list.
std::string TypeName(const Value& value);

// The fully qualified type name used by "%T" in messages: as TypeName, except
// that durations are "time.Duration" ("[]time.Duration" for a list).
std::string QualifiedTypeName(const Value& value);

bool IsList(const Value& value);

// Number of elements of a list; 1 for a single value.
size_t ListSize(const Value& value);

// The element `i` of a list as a single value; the value itself when it is
// not a list. REQUIRES: i < ListSize(value).
Value ListElement(const Value& value, size_t i);

// The empty value of a list's element type (false, 0, 0.0, "", 0s); for a
// single value, the empty value of its own type.
Value ZeroOfElement(const Value& value);

// Appends `element` to `list`. Returns false when `list` is not a list of
// the element's type.
bool AppendToList(Value& list, const Value& element);

// A one-element list holding `single`; a list stays as it is.
Value AsList(const Value& single);

// Equal type and equal value (NaN equals nothing, as with floats anyway).
bool SameValue(const Value& a, const Value& b);

// The plain form: texts as they are, "true"/"false", decimal numbers,
// durations like "1h30m0s", lists as "[" elements separated by spaces "]".
std::string PlainText(const Value& value);

// Plain form of one float the way the messages print it: the shortest
// digits that read back to the same double, with an exponent ("1e+06") for
// large and small magnitudes.
std::string FormatFloat(double x);

// Reads a duration: an optionally signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), such as "300ms", "-1.5h" or "1h30m"; "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view text);

// Hour-minute-second form: "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

// The characters of `text` as UTF-8 sequences; a byte that starts no valid
// sequence is a character of its own.
std::vector<std::string_view> SplitCodePoints(std::string_view text);

// Converts a command-line text to a value of the named type ("bool", "int",
// "float64", "string", "Duration"). The error text is only a short reason;
// the caller builds the user-facing message.
Result<Value> ConvertText(std::string_view type, std::string_view text);

}  // namespace ruvo::flagwise
