#include "flagwise/flagwise.h"

#include <cstdio>
#include <cstdlib>

#include "common/format.h"

namespace ruvo::flagwise {
namespace {

std::string WithoutSpaces(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != ' ') out += c;
  }
  return out;
}

// The text of an extra that should be a description; anything else leaves
// the description empty.
std::string TextOf(const Extra& extra) {
  if (const auto* s = std::get_if<std::string>(&extra.value())) return *s;
  return "";
}

std::string WithoutLeadingDashes(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return std::string(text);
}

void DefaultUsage() {
  if (RootCommand != nullptr) WriteStdout(UsageText(*RootCommand));
}

void DefaultHandleErrors(int status, const std::vector<Error>& errors) {
  for (const Error& e : errors) {
    std::fwrite(e.message().data(), 1, e.message().size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  Exit(status);
}

void DefaultWriteStdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void DefaultExit(int status) {
  std::fflush(stdout);
  std::exit(status);  // NOLINT(concurrency-mt-unsafe): usage and parse errors end the run at start-up
}

template <typename T>
std::vector<T> LookupList(const Arg* arg) {
  if (arg == nullptr) return {};
  if (arg->Value.has_value()) {
    if (const auto* list = std::get_if<std::vector<T>>(&*arg->Value)) return *list;
    if (const auto* single = std::get_if<T>(&*arg->Value)) return {*single};
    return {};
  }
  if (const auto* d = std::get_if<T>(&arg->DefaultValue)) return {*d};
  if (const auto* list = std::get_if<std::vector<T>>(&arg->DefaultValue)) return *list;
  return {};
}

template <typename T>
T LookupOne(const Arg* arg) {
  std::vector<T> list = LookupList<T>(arg);
  return list.empty() ? T{} : list.front();
}

}  // namespace

std::shared_ptr<CommandConfig> RootCommand;
std::function<void()> Usage = DefaultUsage;
std::function<void(int, const std::vector<Error>&)> HandleErrors = DefaultHandleErrors;
std::function<void(std::string_view)> WriteStdout = DefaultWriteStdout;
std::function<void(int)> Exit = DefaultExit;

void ResetForTesting() {
  RootCommand = nullptr;
  Usage = DefaultUsage;
  HandleErrors = DefaultHandleErrors;
  WriteStdout = DefaultWriteStdout;
  Exit = DefaultExit;
}

std::shared_ptr<CommandConfig> Command(std::string_view name, std::string_view description) {
  RootCommand = std::make_shared<CommandConfig>(std::string(name), std::string(description));
  return RootCommand;
}

CommandConfig::CommandConfig(const std::string& name, std::string description)
    : Name(WithoutSpaces(name)), Description(std::move(description)) {}

std::shared_ptr<CommandConfig> CommandConfig::AddCommand(std::string_view name,
                                                         std::string_view description) {
  auto sub = std::make_shared<CommandConfig>(std::string(name), std::string(description));
  Commands[sub->Name] = sub;
  return sub;
}

std::shared_ptr<Arg> CommandConfig::Add(std::string_view declaration, std::vector<Extra> extras) {
  auto arg = std::make_shared<Arg>();
  if (declaration.empty()) return arg;

  std::string_view rest = declaration;
  if (rest.front() == '!') {
    arg->IsMandatory = true;
    rest.remove_prefix(1);
  }
  if (rest.ends_with("...")) {
    arg->IsVariadic = true;
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  }
  if (rest.starts_with("-")) {
    arg->IsFlag = true;
    arg->DefaultValue = false;
    if (rest.starts_with("--")) {
      arg->Name = std::string(rest.substr(2));
    } else {
      arg->ShortName = std::string(rest.substr(1));
    }
  } else {
    arg->Name = std::string(rest);
    arg->DefaultValue = std::string();
  }

  // X of the two- and three-extra forms: a list gives the allowed values,
  // anything else the default.
  auto apply_x = [&arg](const ruvo::flagwise::Value& x) {
    if (IsList(x)) {
      arg->Options = x;
      arg->DefaultValue = ZeroOfElement(x);
    } else {
      arg->DefaultValue = x;
    }
  };
  switch (extras.size()) {
    case 1:
      arg->Description = TextOf(extras[0]);
      break;
    case 2: {
      const auto* text = std::get_if<std::string>(&extras[0].value());
      std::vector<std::string_view> chars;
      if (text != nullptr) chars = SplitCodePoints(*text);
      if (chars.size() == 2 && chars[0] == "-") {
        arg->ShortName = WithoutLeadingDashes(chars[1]);
      } else {
        apply_x(extras[0].value());
      }
      arg->Description = TextOf(extras[1]);
      break;
    }
    case 3:
      if (const auto* text = std::get_if<std::string>(&extras[0].value())) {
        arg->ShortName = WithoutLeadingDashes(*text);
      }
      apply_x(extras[1].value());
      arg->Description = TextOf(extras[2]);
      break;
    default:
      break;
  }

  if (!arg->ShortName.empty()) flagsShort_[arg->ShortName] = arg;
  if (!arg->Name.empty()) {
    Args[arg->Name] = arg;
    if (!arg->IsFlag) ArgNames.push_back(arg->Name);
  } else {
    Args[arg->ShortName] = arg;
  }
  arg->Type = TypeName(arg->DefaultValue);
  return arg;
}

ruvo::flagwise::Value Arg::Shown(const ruvo::flagwise::Value& value) const {
  if (!IsSecret) return value;
  if (const auto* text = std::get_if<std::string>(&value)) {
    return text->empty() ? value : ruvo::flagwise::Value(std::string(kRedacted));
  }
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    std::vector<std::string> shown;
    for (const auto& t : *texts) shown.push_back(t.empty() ? t : std::string(kRedacted));
    return shown;
  }
  return value;
}

Status Arg::Set(std::string_view text) {
  Result<ruvo::flagwise::Value> converted = ConvertText(Type, text);
  if (!converted.ok()) {
    return Error(Sprintf("%s -- bad argument %v, expected a %s", Name, text,
                         QualifiedTypeName(DefaultValue)));
  }
  if (Options.has_value()) {
    bool allowed = false;
    const size_t n = IsList(*Options) ? ListSize(*Options) : 1;
    for (size_t i = 0; i < n && !allowed; ++i) {
      allowed = SameValue(ListElement(*Options, i), *converted);
    }
    if (!allowed) {
      return Error(Sprintf("%s -- illegal value %v, must be one of %+v", Name,
                           PlainText(*converted), PlainText(*Options)));
    }
  }
  const bool is_bool = std::holds_alternative<bool>(*converted);
  if (Value.has_value()) {
    if (!IsVariadic) {
      return Error(Sprintf("%s -- non-variadic argument added more than once", Name));
    }
    // A repeated variadic boolean keeps the last value given.
    if (is_bool || !AppendToList(*Value, *converted)) {
      Value = is_bool ? *converted : AsList(*converted);
    }
    return OkStatus();
  }
  Value = is_bool ? *converted : AsList(*converted);
  return OkStatus();
}

const Arg* CommandConfig::find(std::string_view name) const {
  const auto it = Args.find(name);
  return it == Args.end() ? nullptr : it->second.get();
}

std::string CommandConfig::String(std::string_view name) const {
  return LookupOne<std::string>(find(name));
}

bool CommandConfig::Bool(std::string_view name) const {
  const Arg* arg = find(name);
  if (arg == nullptr) return false;
  if (arg->Value.has_value()) {
    const auto* b = std::get_if<bool>(&*arg->Value);
    return b != nullptr && *b;
  }
  const auto* d = std::get_if<bool>(&arg->DefaultValue);
  return d != nullptr && *d;
}

int64_t CommandConfig::Int(std::string_view name) const { return LookupOne<int64_t>(find(name)); }

double CommandConfig::Float(std::string_view name) const { return LookupOne<double>(find(name)); }

ruvo::flagwise::Duration CommandConfig::Duration(std::string_view name) const {
  return LookupOne<ruvo::flagwise::Duration>(find(name));
}

std::vector<std::string> CommandConfig::Strings(std::string_view name) const {
  return LookupList<std::string>(find(name));
}

std::vector<int64_t> CommandConfig::Ints(std::string_view name) const {
  return LookupList<int64_t>(find(name));
}

std::vector<double> CommandConfig::Floats(std::string_view name) const {
  return LookupList<double>(find(name));
}

std::vector<ruvo::flagwise::Duration> CommandConfig::Durations(std::string_view name) const {
  return LookupList<ruvo::flagwise::Duration>(find(name));
}

}  // namespace ruvo::flagwise
