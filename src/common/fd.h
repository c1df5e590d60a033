// A file descriptor owned by one scope: closed when the owner goes.
#pragma once

#include <unistd.h>

namespace ruvo {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // The descriptor, or a negative value when the open failed.
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ruvo
