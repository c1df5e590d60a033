/*
 * Builds the database's default path from XDG_CACHE_HOME or HOME, using path helpers that work on
 * strings alone and never touch the filesystem. CleanPath splits on "/" and keeps a stack of
 * elements, and both JoinPath and DirName pass their result through it. DbPathFor picks the base
 * directory and joins it with the fixed tail. DefaultDbPath only reads the two variables and hands
 * them to DbPathFor.
 */
#include "server/paths.h"

#include <cstdlib>
#include <vector>

namespace ruvo::server {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." pops the element before it unless the stack is empty or its top is itself a kept
      // ".."; "a/../.." pops "a", then pushes "..".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elements[k]);
  }
  // Only a relative path can end empty, as "a/.." does; a rooted one always keeps its "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // Unlike CleanPath(""), which gives ".", all-empty parts give "" here.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keep the slash itself so that "/ruvo.db" lies in "/", not in ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string DbPathFor(std::string_view xdg_cache_home, std::string_view home) {
  if (!xdg_cache_home.empty()) return JoinPath({xdg_cache_home, "ruvo", "ruvo.db"});
  return JoinPath({home, ".ruvo", "ruvo.db"});
}

std::string DefaultDbPath() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An unset variable becomes "", which DbPathFor treats exactly like an empty one.
  return DbPathFor(xdg != nullptr ? xdg : "", home != nullptr ? home : "");
}

}  // namespace ruvo::server
