/*
 * Makes one HTTP POST through libcurl's easy interface and sorts any failure by how far the
 * request got. HttpPost percent-encodes the URL, parses it into a CURLU handle, builds the header
 * list and sets the transfer's options. WriteBody appends the reply into a Sink that enforces the
 * size cap. On failure, Classify gives the inner transport code, and HttpPost picks an outer code
 * from the status, the connect time and the bytes sent. libcurl's global setup runs once, before
 * the first handle is made.
 */
#include "restsms/http_post.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::restsms {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe itself, so call_once keeps concurrent first posts from
  // running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared between HttpPost and WriteBody: overflow tells HttpPost that a write failure came
// from the cap.
struct Sink {
  std::string* body;
  size_t max_body;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Example: with max_body 10, 8 bytes held and a 3-byte chunk, 11 > 10, so none of the chunk is
  // kept.
  if (sink->body->size() + n > sink->max_body) {
    sink->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Bytes that cannot stand in a request line (spaces or others from a
// configured token) are sent percent-encoded; everything else as given.
std::string OnTheWire(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: a space becomes %20 and byte 0xE9 becomes %E9; '%' passes through, so existing
    // escapes are sent unchanged.
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

ErrorCode Classify(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorCode::kNameLookup;
    case CURLE_COULDNT_CONNECT: return ErrorCode::kSystem;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Reset or broken connections carry the system's errno.
      return os_errno != 0 ? ErrorCode::kSystem : ErrorCode::kOther;
    case CURLE_OPERATION_TIMEDOUT: return ErrorCode::kTimeout;
    default: return ErrorCode::kOther;
  }
}

}  // namespace

Result<HttpReply> HttpPost(const std::string& url, const std::vector<std::string>& headers,
                           const PostOptions& options, std::string_view body) {
  GlobalInit();
  HttpReply reply;
  // Builds an outer kInvalidArgument error around an uncoded inner error with the same text, the
  // same shape as the transfer's failures.
  const auto not_made = [](const std::string& text) {
    return Error(text, ErrorCode::kInvalidArgument, Error(text));
  };

  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return not_made("out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, OnTheWire(url).c_str(), 0);
      rc != CURLUE_OK) {
    return not_made(curl_url_strerror(rc));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return not_made("out of memory");
  curl_slist* list = nullptr;
  for (const std::string& header : headers) {
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (next == nullptr) break;
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  // libcurl writes its detailed message here; the handle only borrows the pointers given below, so
  // they must stay alive until perform returns.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Sink sink{&reply.body, options.max_body};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy string turns proxies off, including any named by environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which posts made from several threads
  // need.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // A default string_view has a null data pointer; the empty string keeps libcurl from reading the
  // body through a read callback instead.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  // Read before the rc check: on failure, a nonzero status shows that a status line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) return reply;

  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  // Only system-class failures get the errno's text appended in parentheses.
  if (os_errno != 0 && Classify(rc, os_errno) == ErrorCode::kSystem) {
    text += Sprintf(" (%s)", ErrnoText(static_cast<int>(os_errno)));
  }
  // Classify still sees CURLE_WRITE_ERROR here, so the inner code stays kOther.
  if (sink.overflow) {
    text = Sprintf("reply body longer than %d bytes", options.max_body);
  }
  Error transport(text, Classify(rc, os_errno));
  if (rc == CURLE_URL_MALFORMAT) return Error(text, ErrorCode::kInvalidArgument, transport);
  // A status line has arrived: the reply is there, its body is not.
  if (reply.status != 0) return Error(text, ErrorCode::kBadReply, transport);
  // Until the whole request has left on an open connection the peer cannot
  // have acted on it: a time-out while connecting is as good as a refusal.
  curl_off_t connected_us = 0;
  long request_bytes = 0;
  // A connect time of 0 means no connection completed; a request size of 0 means no request bytes
  // left.
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
      rc == CURLE_COULDNT_CONNECT || connected_us == 0 || request_bytes == 0) {
    // For example, a time-out while connecting ends here, but one after the request was sent falls
    // through to kNoReply.
    return Error(text, ErrorCode::kNotDelivered, transport);
  }
  return Error(text, ErrorCode::kNoReply, transport);
}

}  // namespace ruvo::restsms
