// A sink for bytes, such as the log store or standard error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails; returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // Writes each chunk as Write would, in order. A writer that can make them
  // one unit overrides this (the log store stores them in one transaction:
  // all or none). This one writes them one by one and stops at the first
  // failure.
  virtual Status WriteBatch(std::span<const std::string> chunks) {
    for (const std::string& chunk : chunks) {
      if (Result<size_t> written = Write(chunk); !written.ok()) return written.error();
    }
    return OkStatus();
  }
};

}  // namespace ruvo
