// The usage text of a command: a header, then the subcommands, positional
// arguments and options in fixed-width columns.

#include "flagwise/flagwise.h"

namespace ruvo::flagwise {
namespace {

// Searching resumes where the last match was erased, so back-to-back matches such as "[][]" are
// both removed in one pass.
void EraseAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// The three trailing spaces give a single-value type the same width as the "..." form, which keeps
// the description column aligned.
std::string TypeColumn(const Arg& arg) {
  if (arg.is_variadic) return "<" + arg.type + ">...";
  return "<" + arg.type + ">   ";
}

std::string OptionsPart(const Arg& arg) {
  return arg.options.has_value() ? " " + PlainText(*arg.options) : "";
}

std::string DefaultsPart(const Arg& arg) {
  std::string out = "  (";
  if (arg.is_mandatory) out += '!';
  out += PlainText(arg.Shown(arg.default_value));
  if (arg.value.has_value()) out += " " + PlainText(arg.Shown(*arg.value));
  return out + ")";
}

}  // namespace

// Only pads: text longer than width is kept whole, and a width of zero or less adds nothing.
std::string PadOut(int width, std::string_view text) {
  std::string out(text);
  EraseAll(out, "[]");
  EraseAll(out, "time.");
  if (width > 0 && out.size() < static_cast<size_t>(width)) out.append(width - out.size(), ' ');
  return out;
}

std::string UsageText(const CommandConfig& command) {
  std::string out = "USAGE: " + command.name;
  // Flags count as args here, so a command that has only flags still shows "[args]".
  if (!command.args.empty()) out += " [args]";
  if (!command.commands.empty()) out += " [commands]";
  out += "\n  ";
  if (!command.description.empty()) out += command.description + "\n";
  out += "\n";

  out += "  Commands:\n";
  for (const auto& [name, sub] : command.commands) {
    out += "    " + PadOut(34, sub->name) + sub->description + "\n";
  }
  out += "\n";

  out += "  Arguments:\n";
  // Positionals follow the order of arg_names; a name with no entry in args is skipped.
  for (const std::string& name : command.arg_names) {
    const auto it = command.args.find(name);
    if (it == command.args.end()) continue;
    const Arg& arg = *it->second;
    out += "    " + PadOut(17, arg.name) + PadOut(17, TypeColumn(arg)) + arg.description +
           OptionsPart(arg) + DefaultsPart(arg) + "\n";
  }
  out += "\n";

  out += "  Flags:\n";
  for (const auto& [key, arg_ptr] : command.args) {
    const Arg& arg = *arg_ptr;
    if (!arg.is_flag) continue;
    std::string label;
    if (arg.name.empty()) {
      label = "-" + arg.short_name;
    } else {
      label = "--" + arg.name;
      if (!arg.short_name.empty()) label += " / -" + arg.short_name;
    }
    // A bool flag leaves the type column blank and, when it has a long name, gets a "--no-" line
    // that ends in a single-space "(false)"; short-only bools get no such line.
    const bool is_bool = arg.type == kTypeBool;
    out += "    " + PadOut(17, label) +
           (is_bool ? std::string(17, ' ') : PadOut(17, TypeColumn(arg))) + arg.description +
           OptionsPart(arg) + DefaultsPart(arg);
    if (is_bool && !arg.name.empty()) {
      out += "\n    " + PadOut(17, "--no-" + arg.name) + std::string(17, ' ') + arg.description +
             " (false)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ruvo::flagwise
