/*
 * Creates a fresh directory under the system temporary directory with mkdtemp, and the process
 * aborts if that fails. Destruction removes the directory and everything in it, ignoring errors.
 * File builds paths inside the directory, and Write stores the given bytes there unchanged.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ruvo::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern holds the created path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "ruvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view contents) const {
  const std::string path = File(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

}  // namespace ruvo::testing
