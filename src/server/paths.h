// The database file's default location and the lexical path helpers behind
// it. Pure string functions except DefaultDbPath, which reads the environment;
// all are safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ruvo::server {

// The default database path: $XDG_CACHE_HOME/ruvo/ruvo.db when XDG_CACHE_HOME
// is set and not empty, else $HOME/.ruvo/ruvo.db (".ruvo/ruvo.db", relative
// to the working directory, when HOME is empty or unset too).
std::string DefaultDbPath();

// DefaultDbPath for the given variable values (empty means unset).
std::string DbPathFor(std::string_view xdg_cache_home, std::string_view home);

// The shortest lexically equal form of `path`: no doubled or trailing "/",
// no "." elements, ".." resolved against the element before it (and dropped
// right after the root). "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with single "/" and cleaned; "" when every part
// is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The directory part of `path`: everything up to its last "/", cleaned; "."
// when it has none.
std::string DirName(std::string_view path);

}  // namespace ruvo::server
