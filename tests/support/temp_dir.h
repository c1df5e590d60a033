// Test support: a scratch directory for one test.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of the file `name` in the directory.
  std::string File(std::string_view name) const;
  // Writes `contents` to the file `name` in the directory; its path.
  std::string Write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

}  // namespace ruvo::testing
