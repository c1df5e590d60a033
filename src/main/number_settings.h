// The settings that say how numbers are read: the region of numbers written
// without a country code, and the address book's files. Shared by the
// interactive mode and the scripting subcommands, so that both read a
// number alike.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "phone_numbers/phone_numbers.h"

namespace ruvo::entry {

// The configured region's reader, or the error "region %q is not a known
// ISO 3166 region code".
Result<phone_numbers::NumberReader> ConfiguredNumbers();

// The configured region as written ("US" when none is).
std::string ConfiguredRegion();

// The address book's files: the configured ones ("~/" standing for the home
// directory), else contacts.vcf beside the per-user configuration file when
// it exists; empty when there is none.
std::vector<std::string> ConfiguredContactFiles();

}  // namespace ruvo::entry
