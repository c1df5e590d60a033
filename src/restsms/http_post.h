// One HTTP POST, as the send client (and the test peer's pushes) make it.
//
// Each call uses a transfer of its own, so Post may be called from several
// threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ruvo::restsms {

// The reply of a POST: the status and the whole body.
struct HttpReply {
  long status = 0;
  std::string body;
};

// How a POST failed; the caller turns these into its own error texts.
enum class PostFailure {
  kBadRequest,  // the URL does not parse: no request was made
  kNoReply,     // no reply arrived (connection, name lookup, time-out)
  kRead,        // a reply started but its body could not be read
};

struct PostError {
  PostFailure failure;
  // The transport's text, coded kNameLookup, kSystem, kTimeout or kOther.
  Error error;
};

struct PostOptions {
  // One limit over connecting, sending, waiting and reading the body.
  std::chrono::milliseconds timeout{5000};
  // A reply body longer than this fails as kRead.
  size_t max_body = 1 << 20;
};

// POSTs `body` (empty for a send) to `url` with the given "Name: value"
// header lines.
// Redirects are not followed, no proxy is used, only http and https are
// spoken. The returned error texts do not contain the URL.
std::pair<HttpReply, std::optional<PostError>> HttpPost(const std::string& url,
                                                        const std::vector<std::string>& headers,
                                                        const PostOptions& options,
                                                        std::string_view body = {});

}  // namespace ruvo::restsms
