// The send client: ruvo's side of RestSMS's send protocol.
//
//   auto c = MakePhoneClient("http://192.168.1.20:8090/send", token);
//   c->SetRetry([](PhoneClient& c) { return LocateRestSms(&c); });  // optional rediscovery hook
//   Status s = c->SendMessage("5551234567", "hi there");
//
// One client exists per run. It only sends: it is shared by the senders
// (the outbox, scripts) and the discovery tasks (SetRestSms, and they are
// its retry hook). Pushes from the phone go elsewhere (push_events.h).
//
// Thread safety:
//  - The send URL is read and replaced under the client's own mutex; every
//    reader takes a whole copy, so a send sees either the old or the new URL.
//  - The URL builder is fixed at construction; the rediscovery hook, the
//    found hook, the transport limits and the region of the numbers
//    (SetRetry, SetOnFound, SetPostOptions, SetNumberReader) are set before any other task uses the client and are
//    constant afterwards.
//  - SendMessage/SendMessageTries block the calling thread for the whole
//    exchange (up to 5 s per POST plus the rediscoveries).
//
// Secrets: the token travels, escaped like the number and the text, in the
// query string of the send URL. No error text of the client contains it, in
// either form: it is replaced by "REDACTED". While a client with a token
// lives, the line logger redacts both forms from every log text of the
// program too (logfilter::AddSecret), since outside text (a phone's reply, a
// push) may hold them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "phone_numbers/phone_numbers.h"
#include "restsms/http_post.h"

namespace ruvo::restsms {

// How one request to the phone ended, from the point of view of whether
// the message may have gone out.
enum class SendOutcome {
  kAccepted,     // the phone answered "success": true
  kRefused,      // the phone answered "success": false (or no request could be made)
  kNotReached,   // the request never reached the phone: it cannot have sent it
  kUnconfirmed,  // the request reached the phone but no readable reply came
};

struct SendAttempt {
  SendOutcome outcome = SendOutcome::kNotReached;
  // Refused: the phone's "message"; otherwise the transport's or the
  // decoder's text (the token redacted); empty when accepted.
  std::string reason;
  // The send URL the request went to ("" when none was known).
  std::string url;
};

class PhoneClient {
 public:
  // The rediscovery hook: no error means RestSMS was found and SetRestSms ran.
  using RetryFunc = std::function<Status(PhoneClient& c)>;
  // Builds the full request URL from the (fixed-up) number and the text.
  using FormatFunc = std::function<std::string(std::string_view number, std::string_view text)>;

  // Prefer MakePhoneClient, which also logs the URL. Picks `format` by whether the
  // token is empty.
  PhoneClient(std::string url, std::string token);
  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  // Sends one SMS: SendMessageTries with no rediscoveries made yet.
  Status SendMessage(std::string_view number, std::string_view text);
  // Sends one SMS; `tries` counts the rediscoveries already made for it.
  Status SendMessageTries(std::string_view number, std::string_view text, int tries);
  // Makes at most one request, with no rediscovery, and says how it ended.
  // For a sender that retries on its own: unlike SendMessageTries it tells
  // a request that never reached the phone from one that went unanswered.
  // Blocks for up to post_options.timeout.
  SendAttempt SendOnce(std::string_view number, std::string_view text);
  // Calls retry until it succeeds, at most `count` times; the last error after
  // `count` failures; no error and no call when count <= 0 or retry is absent.
  Status RetryFindRestSms(int count);
  // Points the client at http://<ip>:<port>/send. `ip` is an IPv4 or IPv6
  // address in text form (an IPv6 zone may follow after "%").
  void SetRestSms(std::string_view ip, int port);

  // A copy of the current send URL.
  std::string RestSmsUrl() const;

  // The full request URL for `number` (already fixed up) and `text`: with
  // the token when one was given.
  std::string RequestUrl(std::string_view number, std::string_view text) const {
    return format_(number, text);
  }
  // The rediscovery hook; absent unless service discovery is enabled.
  void SetRetry(RetryFunc retry) { retry_ = std::move(retry); }
  bool has_retry() const { return static_cast<bool>(retry_); }
  // Told the new send URL each time SetRestSms sets one (the outbox tries
  // its waiting messages at once).
  void SetOnFound(std::function<void(const std::string& url)> on_found) {
    on_found_ = std::move(on_found);
  }
  // Reads the numbers to send to for a region (the default: "US"); a
  // number goes out in the form NumberReader::OutgoingForm gives it.
  void SetNumberReader(const phone_numbers::NumberReader& numbers) { numbers_ = numbers; }
  // Transport limits; tests shorten them.
  const PostOptions& post_options() const { return post_options_; }
  void SetPostOptions(const PostOptions& options) { post_options_ = options; }

  // `text` with every occurrence of the token, as configured or as escaped
  // in the query, replaced by "REDACTED".
  std::string Redact(std::string_view text) const;

 private:
  // The request URL as it may be shown: the token parameter's value replaced.
  std::string ShownUrl(std::string_view url) const;

  std::string FormatNoToken(std::string_view number, std::string_view text) const;
  std::string FormatWithToken(std::string_view number, std::string_view text) const;

  const std::string token_;
  const std::string escaped_token_;  // token_ as a query component
  FormatFunc format_;                // picked by whether the token is empty
  RetryFunc retry_;
  std::function<void(const std::string& url)> on_found_;
  PostOptions post_options_;
  phone_numbers::NumberReader numbers_;
  mutable Mutex mu_;
  std::string rest_sms_url_ GUARDED_BY(mu_);
};

// Whether a failed SendMessageTries may have sent the SMS all the same: the
// request reached the phone and no readable reply came back.
inline bool MayHaveBeenSent(const Error& error) {
  return error.Is(ErrorCode::kNoReply) || error.Is(ErrorCode::kBadReply);
}

// Builds a client for `url` (may be empty) and `token` (empty: none).
std::unique_ptr<PhoneClient> MakePhoneClient(std::string url, std::string token);

// The URL host form of an address: dotted IPv4 as is, IPv6 in brackets.
std::string UrlHost(std::string_view ip);

}  // namespace ruvo::restsms
