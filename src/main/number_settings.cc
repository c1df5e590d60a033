/*
 * Supplies the region used to read phone numbers and the list of address-book files, both from the
 * top-level settings table. With no table, the region falls back to the library default; contact
 * files fall back to a contacts.vcf that exists beside the per-user configuration file.
 */
#include "main/number_settings.h"

#include <unistd.h>

#include <cstdlib>

#include "config/config.h"

namespace ruvo::entry {
namespace {

// `path` with a leading "~/" standing for the home directory.
std::string ExpandHome(const std::string& path) {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
  // With HOME unset or empty, the path comes back unchanged; else "~/a.vcf" with HOME "/home/u"
  // gives "/home/u/a.vcf".
  if (path.starts_with("~/") && home != nullptr && *home != '\0') return home + path.substr(1);
  return path;
}

}  // namespace

std::string ConfiguredRegion() {
  std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("");
  if (top == nullptr) return std::string(phone_numbers::kDefaultRegion);
  return top->String("region");
}

Result<phone_numbers::NumberReader> ConfiguredNumbers() {
  return phone_numbers::NumberReader::ForRegion(ConfiguredRegion());
}

std::vector<std::string> ConfiguredContactFiles() {
  std::vector<std::string> paths;
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    paths = top->Strings("contacts");
  }
  if (paths.empty()) {
    const std::string conf = config::UserConfigPath("ruvo");
    if (conf.empty()) return {};
    // The configuration file's directory with its trailing slash is kept, so "/c/ruvo/x.toml"
    // gives "/c/ruvo/contacts.vcf".
    const std::string fallback = conf.substr(0, conf.rfind('/') + 1) + "contacts.vcf";
    if (::access(fallback.c_str(), F_OK) != 0) return {};
    paths.push_back(fallback);
  }
  for (std::string& path : paths) path = ExpandHome(path);
  return paths;
}

}  // namespace ruvo::entry
