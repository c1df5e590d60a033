// A sink for bytes, such as the log store or standard error.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace ruvo {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails; returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

}  // namespace ruvo
