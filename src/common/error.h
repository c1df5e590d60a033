// Errors as values.
//
// An Error carries the exact text the user or a peer sees, an optional code
// that callers can test without parsing the text, and the error it wraps (the
// "%w" of Errorf), so that "Submit: connection refused" still answers
// Is(ErrorCode::kSystem). Result<T> holds either a value or an Error; Status
// is Result<void>. Errors are immutable and cheap to copy (the cause chain is
// shared), so they may be passed between threads freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ruvo {

// Kinds that callers branch on. Most errors are kOther: their text is all
// that matters.
enum class ErrorCode {
  kOther,
  kTimeout,     // a time limit ran out (lock wait, HTTP request)
  kEndOfFile,   // nothing more to read; also "line dropped" in the log filter
  kNameLookup,  // a host name could not be resolved
  kSystem,      // an operating-system call failed (refused, unreachable, ...)
  kNotFound,    // a named thing does not exist
  kCorrupt,     // stored data does not have the expected shape
  // How far a request to a peer got, for callers that must know whether the
  // peer may have acted on it.
  kInvalidArgument,  // no request was made (it could not be built)
  kNotDelivered,     // the request never reached the peer (no connection)
  kNoReply,          // the request went out and no reply came
  kBadReply,         // a reply started but could not be read whole
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther)
      : message_(std::move(message)), code_(code) {}

  // An error whose text is `message` and which wraps `cause`.
  Error(std::string message, ErrorCode code, Error cause)
      : message_(std::move(message)),
        code_(code),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has `code`.
  bool Is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE: implicit by design
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace ruvo
