// The escaping shared by the small text files the interface keeps beside the
// database (unread counts, drafts): one record a line, fields separated by
// a space, so every byte that could break a line or a field is written as
// "%XX".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::userstate {

// Appends `in` to `out` with every control byte, space, "%" and DEL as
// "%XX" (upper-case hex).
void AppendEscaped(std::string_view in, std::string& out);

// The bytes `in` stands for. False when `in` is empty or not well-formed
// (a bare byte that should have been escaped, a cut or invalid "%XX").
bool Unescape(std::string_view in, std::string& out);

}  // namespace ruvo::userstate
