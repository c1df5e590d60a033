/*
 * Tests the value layer through the parser's declarations, each case building a CommandConfig and
 * reading back an Arg. The tests check how a declared default's type governs the conversion of
 * command-line text, and that option lists are checked before the rule against repeats. They also
 * cover how declaration strings split into name, short name, type, default and mode, and how
 * durations and floats are read and printed. Error cases compare the exact message text the parser
 * returns.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "flagwise/flagwise.h"

namespace ruvo::flagwise {
namespace {

using namespace std::chrono_literals;

// The type of `default_value` picks the conversion; `want` is either PlainText of the stored value
// or the error message, whichever Set produced.
struct SetCase {
  Extra default_value;
  std::string text;
  std::string want;  // plain form of Value, or the error text
};

TEST(SetTest, ConvertsByType) {
  // Non-bool values come back as one-element lists ("42" shows as "[42]") while booleans stay
  // single; the string case shows "[]" because its one element is empty. Overflowing ints and
  // floats fail, but "1e-400" underflows to 0 and is kept; hex is read for floats only.
  const std::vector<SetCase> cases = {
      {int64_t{0}, "42", "[42]"},
      {int64_t{0}, "+7", "[7]"},
      {int64_t{0}, "-9223372036854775808", "[-9223372036854775808]"},
      {int64_t{0}, "9223372036854775808", "v -- bad argument 9223372036854775808, expected a int"},
      {int64_t{0}, "0x10", "v -- bad argument 0x10, expected a int"},
      {int64_t{0}, "", "v -- bad argument , expected a int"},
      {int64_t{0}, " 1", "v -- bad argument  1, expected a int"},
      {false, "T", "true"},
      {false, "False", "false"},
      {false, "yes", "v -- bad argument yes, expected a bool"},
      {0.0, "1.5", "[1.5]"},
      {0.0, "0x1p-2", "[0.25]"},
      {0.0, "-Inf", "[-Inf]"},
      {0.0, "nan", "[NaN]"},
      {0.0, "1e400", "v -- bad argument 1e400, expected a float64"},
      {0.0, "1e-400", "[0]"},
      {0.0, "1,5", "v -- bad argument 1,5, expected a float64"},
      {0.0, " 1", "v -- bad argument  1, expected a float64"},
      {0.0, "1234567", "[1.234567e+06]"},
      {Duration(0), "1h30m", "[1h30m0s]"},
      {Duration(0), "1.5s", "[1.5s]"},
      {Duration(0), "x", "v -- bad argument x, expected a time.Duration"},
      {std::string(), "", "[]"},
  };
  for (const SetCase& c : cases) {
    // A fresh command per case, so that one case's Set cannot trip the repeat rule in the next.
    CommandConfig command("c", "");
    auto arg = command.Add("--v", c.default_value, "value");
    const Status s = arg->Set(c.text);
    const std::string got = s.ok() ? PlainText(*arg->value) : s.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SetTest, OptionsAreCheckedBeforeRepetition) {
  CommandConfig command("c", "");
  // A vector default becomes the allowed options, and the argument's type is the element's type,
  // "string" here.
  auto level = command.Add("--level", std::vector<std::string>{"info", "off"}, "level");
  EXPECT_EQ(level->type, "string");
  // The options check is case-sensitive: "Info" fails although "info" is listed.
  EXPECT_EQ(level->Set("Info").error().message(),
            "level -- illegal value Info, must be one of [info off]");
  EXPECT_TRUE(level->Set("off").ok());
  // Even after a successful Set, a value outside the options reports the options error, not the
  // repeat error.
  EXPECT_EQ(level->Set("bad").error().message(),
            "level -- illegal value bad, must be one of [info off]");
  // Only a valid value reaches the repeat check, which then fails for a non-variadic argument.
  EXPECT_EQ(level->Set("info").error().message(),
            "level -- non-variadic argument added more than once");

  // The "..." suffix makes the argument variadic, so repeats are kept in the order given: {2, 1}.
  auto n = command.Add("--n...", std::vector<int64_t>{1, 2}, "n");
  EXPECT_EQ(n->Set("3").error().message(), "n -- illegal value 3, must be one of [1 2]");
  EXPECT_TRUE(n->Set("2").ok());
  EXPECT_TRUE(n->Set("1").ok());
  EXPECT_EQ(command.Ints("n"), (std::vector<int64_t>{2, 1}));
}

TEST(DeclarationTest, Forms) {
  CommandConfig c("c", "");
  struct Want {
    std::shared_ptr<Arg> arg;
    std::string name, short_name, type, default_plain, description;
    bool flag, mandatory, variadic;
  };
  // A leading "!" marks the argument mandatory, a single dash gives a short name only, and no dash
  // makes it positional. A second text of "--" leaves the short name empty, and "-5" after a short
  // name becomes a string default.
  const std::vector<Want> wants = {
      {c.Add("--plain"), "plain", "", "bool", "false", "", true, false, false},
      {c.Add("--desc", "d"), "desc", "", "bool", "false", "d", true, false, false},
      {c.Add("--short", "-s", "d"), "short", "s", "bool", "false", "d", true, false, false},
      {c.Add("--dash", "--", "d"), "dash", "", "bool", "false", "d", true, false, false},
      {c.Add("--neg", "-x", "-5", "d"), "neg", "x", "string", "-5", "d", true, false, false},
      {c.Add("--three", "--t", int64_t{4}, "d"), "three", "t", "int", "4", "d", true, false, false},
      {c.Add("!--must....", "", "d"), "must", "", "string", "", "d", true, true, true},
      {c.Add("-q", "d"), "", "q", "bool", "false", "d", true, false, false},
      {c.Add("pos", "d"), "pos", "", "string", "", "d", false, false, false},
      {c.Add("--four", "a", "b", "c", "d"), "four", "", "bool", "false", "", true, false, false},
      {c.Add("--many", "-m", 2.5, "d"), "many", "m", "float64", "2.5", "d", true, false, false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name + "/" + w.short_name);
    EXPECT_EQ(w.arg->name, w.name);
    EXPECT_EQ(w.arg->short_name, w.short_name);
    EXPECT_EQ(w.arg->type, w.type);
    EXPECT_EQ(PlainText(w.arg->default_value), w.default_plain);
    EXPECT_EQ(w.arg->description, w.description);
    EXPECT_EQ(w.arg->is_flag, w.flag);
    EXPECT_EQ(w.arg->is_mandatory, w.mandatory);
    EXPECT_EQ(w.arg->is_variadic, w.variadic);
  }
  // A short-only argument is filed under its short name, and only positional arguments enter
  // `arg_names`.
  EXPECT_EQ(c.args.at("q")->short_name, "q");
  EXPECT_EQ(c.flags_short.at("t")->name, "three");
  EXPECT_EQ(c.arg_names, std::vector<std::string>{"pos"});

  // An empty declaration files nothing; a later one replaces the earlier.
  const size_t before = c.args.size();
  // An empty declaration still returns an Arg but adds no entry.
  auto detached = c.Add("", "d");
  EXPECT_EQ(c.args.size(), before);
  // Redeclaring "--plain" replaces the stored entry, so the count stays the same.
  auto again = c.Add("--plain", int64_t{1}, "again");
  EXPECT_EQ(c.args.at("plain"), again);
  EXPECT_EQ(c.args.size(), before);
}

TEST(DurationTest, ParseAndFormat) {
  // Digits past nanosecond precision are dropped, and both int64 extremes parse exactly.
  const std::vector<std::pair<std::string, Duration>> good = {
      {"0", 0ns},
      {"-0", 0ns},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"+.5s", 500ms},
      {"1.s", 1s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {"1.0000000001s", 1s},  // past nanosecond precision
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& [text, want] : good) {
    Result<Duration> got = ParseDuration(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(got->count(), want.count()) << text;
  }
  // A unit is read as the run of characters after a number, so "h-" and "s " come out as unknown
  // units. "3000000h" overflows because it is 1.08e19 ns, past the int64 limit of about 9.22e18.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid duration \"\""},
      {"1", "missing unit in duration \"1\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"1h-1m", "unknown unit \"h-\" in duration \"1h-1m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
  };
  for (const auto& [text, want] : bad) {
    Result<Duration> got = ParseDuration(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  // Below a second the unit is ns, µs or ms; from a second up the form is h, m and s. INT64_MIN
  // prints its full magnitude.
  const std::vector<std::pair<Duration, std::string>> formats = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1s, "1s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {61s + 1ns, "1m1.000000001s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : formats) EXPECT_EQ(FormatDuration(d), want);
}

TEST(PlainTextTest, Floats) {
  // The decimal exponent picks the form: 100000 (exponent 5) prints plain but 1e6 (exponent 6)
  // switches to exponent form. Likewise 0.0001 (exponent -4) stays plain while 0.00001 (exponent
  // -5) does not.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"},       {100000, "100000"}, {1e6, "1e+06"},   {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"}, {1e21, "1e+21"},
      {3, "3"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(FormatFloat(x), want) << x;
}

}  // namespace
}  // namespace ruvo::flagwise
