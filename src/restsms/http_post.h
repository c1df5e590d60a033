// One HTTP POST, as the send client (and the test peer's pushes) make it.
//
// Each call uses a transfer of its own, so Post may be called from several
// threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::restsms {

// The reply of a POST: the status and the whole body.
struct HttpReply {
  long status = 0;
  std::string body;
};

struct PostOptions {
  // One limit over connecting, sending, waiting and reading the body.
  std::chrono::milliseconds timeout{5000};
  // A reply body longer than this fails as kRead.
  size_t max_body = 1 << 20;
};

// POSTs `body` (empty for a send) to `url` with the given "Name: value"
// header lines, and returns the reply.
// Redirects are not followed, no proxy is used, only http and https are
// spoken.
//
// A failure's code tells how far the request got, because a caller must
// know whether the peer may have acted on it: kInvalidArgument (the URL does
// not parse, no request was made), kNotDelivered (no connection was made,
// so the peer never saw the request), kNoReply (the request went out and no
// reply arrived: a time-out, a reset) or kBadReply (a reply started but its
// body could not be read). It wraps the transport's error, coded
// kNameLookup, kSystem, kTimeout or kOther, with the same text. The error
// texts do not contain the URL.
Result<HttpReply> HttpPost(const std::string& url, const std::vector<std::string>& headers,
                           const PostOptions& options, std::string_view body = {});

}  // namespace ruvo::restsms
