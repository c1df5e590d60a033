// The usage text of a command: a header, then the subcommands, positional
// arguments and options in fixed-width columns.

#include "flagwise/flagwise.h"

namespace ruvo::flagwise {
namespace {

void EraseAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

std::string TypeColumn(const Arg& arg) {
  if (arg.IsVariadic) return "<" + arg.Type + ">...";
  return "<" + arg.Type + ">   ";
}

std::string OptionsPart(const Arg& arg) {
  return arg.Options.has_value() ? " " + PlainText(*arg.Options) : "";
}

std::string DefaultsPart(const Arg& arg) {
  std::string out = "  (";
  if (arg.IsMandatory) out += '!';
  out += PlainText(arg.Shown(arg.DefaultValue));
  if (arg.Value.has_value()) out += " " + PlainText(arg.Shown(*arg.Value));
  return out + ")";
}

}  // namespace

std::string PadOut(int width, std::string_view text) {
  std::string out(text);
  EraseAll(out, "[]");
  EraseAll(out, "time.");
  if (width > 0 && out.size() < static_cast<size_t>(width)) out.append(width - out.size(), ' ');
  return out;
}

std::string UsageText(const CommandConfig& command) {
  std::string out = "USAGE: " + command.Name;
  if (!command.Args.empty()) out += " [args]";
  if (!command.Commands.empty()) out += " [commands]";
  out += "\n  ";
  if (!command.Description.empty()) out += command.Description + "\n";
  out += "\n";

  out += "  Commands:\n";
  for (const auto& [name, sub] : command.Commands) {
    out += "    " + PadOut(34, sub->Name) + sub->Description + "\n";
  }
  out += "\n";

  out += "  Arguments:\n";
  for (const std::string& name : command.ArgNames) {
    const auto it = command.Args.find(name);
    if (it == command.Args.end()) continue;
    const Arg& arg = *it->second;
    out += "    " + PadOut(17, arg.Name) + PadOut(17, TypeColumn(arg)) + arg.Description +
           OptionsPart(arg) + DefaultsPart(arg) + "\n";
  }
  out += "\n";

  out += "  Flags:\n";
  for (const auto& [key, arg_ptr] : command.Args) {
    const Arg& arg = *arg_ptr;
    if (!arg.IsFlag) continue;
    std::string label;
    if (arg.Name.empty()) {
      label = "-" + arg.ShortName;
    } else {
      label = "--" + arg.Name;
      if (!arg.ShortName.empty()) label += " / -" + arg.ShortName;
    }
    const bool is_bool = arg.Type == kTypeBool;
    out += "    " + PadOut(17, label) + (is_bool ? std::string(17, ' ') : PadOut(17, TypeColumn(arg))) +
           arg.Description + OptionsPart(arg) + DefaultsPart(arg);
    if (is_bool && !arg.Name.empty()) {
      out += "\n    " + PadOut(17, "--no-" + arg.Name) + std::string(17, ' ') + arg.Description +
             " (false)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ruvo::flagwise
