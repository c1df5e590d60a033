#include "restsms/phone_client.h"

#include <arpa/inet.h>

#include <cctype>
#include <utility>
#include <vector>

#include "common/format.h"
#include "logfilter/log.h"
#include "restsms/phone_reply.h"
#include "restsms/query.h"

namespace ruvo::restsms {

namespace {

using logfilter::kRedacted;
using logfilter::Log;

// Rediscovery calls per failed request; every caller in the program uses 12.
constexpr int kRediscoveries = 12;
// A send gives up after this many rediscoveries for one message.
constexpr int kMaxTries = 5;
// The trace line shows this many bytes of the text.
constexpr size_t kTraceTextBytes = 10;

// The cause of a failed request in a few words, for the status line:
// "connection refused", "name not resolved", "no reply within 5 s". The
// whole transport text stays in the log.
std::string ShortCause(const Error& failure, const std::string& detail,
                       std::chrono::milliseconds timeout) {
  const ErrorCode transport = failure.cause() != nullptr ? failure.cause()->code() : failure.code();
  const long long secs = (timeout.count() + 999) / 1000;
  switch (transport) {
    case ErrorCode::kNameLookup: return "name not resolved";
    case ErrorCode::kTimeout:
      return failure.code() == ErrorCode::kNotDelivered ? Sprintf("no connection within %d s", secs)
                                                        : Sprintf("no reply within %d s", secs);
    case ErrorCode::kSystem:
      // The system's own words close the transport text, in parentheses.
      if (detail.ends_with(')')) {
        if (const size_t open = detail.rfind('('); open != std::string::npos) {
          std::string cause = detail.substr(open + 1, detail.size() - open - 2);
          if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
          return cause;
        }
      }
      return detail;
    default: return detail;
  }
}

}  // namespace

std::string UrlHost(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  std::string address(ip);
  std::string zone;
  if (const size_t percent = address.find('%'); percent != std::string::npos) {
    zone = address.substr(percent + 1);
    address.resize(percent);
  }
  in6_addr parsed{};
  char canonical[INET6_ADDRSTRLEN] = {0};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) == 1 &&
      inet_ntop(AF_INET6, &parsed, canonical, sizeof canonical) != nullptr) {
    address = canonical;
  }
  // In a URL the zone separator itself must be escaped.
  if (!zone.empty()) address += "%25" + QueryEscape(zone);
  return "[" + address + "]";
}

PhoneClient::PhoneClient(std::string url, std::string token)
    : token_(std::move(token)), escaped_token_(QueryEscape(token_)), rest_sms_url_(std::move(url)) {
  if (!token_.empty()) {
    // Whatever any part of the program logs while this client lives shows
    // neither form of the token.
    logfilter::AddSecret(token_);
    logfilter::AddSecret(escaped_token_);
  }
  if (token_.empty()) {
    format_ = [this](std::string_view number, std::string_view text) {
      return FormatNoToken(number, text);
    };
  } else {
    format_ = [this](std::string_view number, std::string_view text) {
      return FormatWithToken(number, text);
    };
  }
}

PhoneClient::~PhoneClient() {
  if (!token_.empty()) {
    logfilter::RemoveSecret(escaped_token_);
    logfilter::RemoveSecret(token_);
  }
}

std::unique_ptr<PhoneClient> MakePhoneClient(std::string url, std::string token) {
  Log("Info: RestSMS URL: %s", url);
  return std::make_unique<PhoneClient>(std::move(url), std::move(token));
}

std::string PhoneClient::RestSmsUrl() const {
  MutexLock lock(mu_);
  return rest_sms_url_;
}

void PhoneClient::SetRestSms(std::string_view ip, int port) {
  std::string url = Sprintf("http://%s:%d/send", UrlHost(ip), port);
  {
    MutexLock lock(mu_);
    rest_sms_url_ = url;
  }
  Log("Info: RestSMS URL: %s", url);
  if (on_found_) on_found_(url);
}

std::string PhoneClient::Redact(std::string_view text) const {
  std::string out(text);
  if (token_.empty()) return out;
  // The token as configured, and as it travels in the query (which a phone
  // echoing the request would show).
  for (const std::string& secret : {escaped_token_, token_}) {
    out = logfilter::ReplaceAll(out, secret, kRedacted);
  }
  return out;
}

std::string PhoneClient::ShownUrl(std::string_view url) const {
  if (token_.empty()) return std::string(url);
  const std::string param = "&token=" + escaped_token_;
  if (url.ends_with(param)) {
    return Redact(url.substr(0, url.size() - escaped_token_.size())) + kRedacted;
  }
  return Redact(url);
}

std::string PhoneClient::FormatNoToken(std::string_view number, std::string_view text) const {
  const std::string base = RestSmsUrl();
  Log("Trace: RestSMS URL is %q", base);
  return Sprintf("%s?phoneno=%s&message=%s", base, QueryEscape(number), QueryEscape(text));
}

std::string PhoneClient::FormatWithToken(std::string_view number, std::string_view text) const {
  const std::string base = RestSmsUrl();
  Log("Trace: RestSMS URL is %q", base);
  return Sprintf("%s?phoneno=%s&message=%s&token=%s", base, QueryEscape(number), QueryEscape(text),
                 escaped_token_);
}

Status PhoneClient::RetryFindRestSms(int count) {
  Status last;
  if (!retry_) return last;
  for (int i = 0; i < count; ++i) {
    last = retry_(*this);
    if (last.ok()) return last;
  }
  return last;
}

Status PhoneClient::SendMessage(std::string_view number, std::string_view text) {
  return SendMessageTries(number, text, 0);
}

Status PhoneClient::SendMessageTries(std::string_view number, std::string_view text, int tries) {
  Log("Trace: SendMessage: To: %s, Msg: %s", number,
      text.substr(0, std::min(text.size(), kTraceTextBytes)));

  if (RestSmsUrl().empty()) {
    if (!retry_) return Error("Retry is nil!");
    if (Status found = RetryFindRestSms(kRediscoveries); !found.ok()) {
      return Errorf("Submit: %w", found.error());
    }
  }

  const std::string fixed = numbers_.OutgoingForm(number);
  const std::string url = format_(fixed, text);
  const std::string shown_url = ShownUrl(url);
  static const std::vector<std::string> kHeaders = {
      "Cache-Control: no-cache", "Content-Type: application/x-www-form-urlencoded"};

  Result<HttpReply> reply = HttpPost(url, kHeaders, post_options_);
  if (!reply.ok()) {
    const Error& failure = reply.error();
    const ErrorCode transport =
        failure.cause() != nullptr ? failure.cause()->code() : failure.code();
    const std::string detail = Redact(failure.message());
    switch (failure.code()) {
      case ErrorCode::kInvalidArgument:
        return Errorf("NewRequest: %w",
                      Error(Sprintf("parse %q: %s", shown_url, detail), transport));
      case ErrorCode::kBadReply:
        return Errorf("Read: %w", Error(detail, transport, Error(detail, failure.code())));
      default: break;
    }
    // The transport's kind for the branches below, and how far the request
    // got (kNotDelivered or kNoReply) further down the chain for callers
    // that must know whether the phone may have sent the message.
    const Error err(Sprintf("Post %q: %s", shown_url, detail), transport,
                    Error(detail, failure.code()));
    Log("Error: failed to submit to RestSMS: %s", err.message());
    if (!retry_) return Error("Retry is nil!", ErrorCode::kOther, err);
    if (tries > kMaxTries) return Errorf("Submit failure after %d tries: %w", tries, err);
    // A request that reached the phone (the connection broke while waiting
    // for the reply) may have been sent: asking again could send it twice.
    const bool reached = failure.code() != ErrorCode::kNotDelivered;
    if (!reached && (err.code() == ErrorCode::kNameLookup || err.code() == ErrorCode::kSystem)) {
      if (Status found = RetryFindRestSms(kRediscoveries); !found.ok()) {
        return Errorf("Submit: %w", found.error());
      }
      return SendMessageTries(fixed, text, tries + 1);
    }
    return Errorf("Submit failure after %d tries: %w", tries, err);
  }

  Result<PhoneReply> decoded = DecodePhoneReply(reply->body);
  if (!decoded.ok()) {
    return Errorf("Parse: %w", Error(Redact(decoded.error().message()), ErrorCode::kBadReply));
  }
  if (!decoded->success) {
    // The phone's explanation is outside text; it may echo the request.
    return Error(Sprintf("Send failed to send, no retries: %s", Redact(decoded->message)));
  }
  return OkStatus();
}

SendAttempt PhoneClient::SendOnce(std::string_view number, std::string_view text) {
  Log("Trace: SendMessage: To: %s, Msg: %s", number,
      text.substr(0, std::min(text.size(), kTraceTextBytes)));
  SendAttempt attempt;
  attempt.url = RestSmsUrl();
  if (attempt.url.empty()) {
    attempt.outcome = SendOutcome::kNotReached;
    attempt.reason = "the phone's address is not known yet";
    return attempt;
  }
  const std::string url = format_(numbers_.OutgoingForm(number), text);
  static const std::vector<std::string> kHeaders = {
      "Cache-Control: no-cache", "Content-Type: application/x-www-form-urlencoded"};
  Result<HttpReply> reply = HttpPost(url, kHeaders, post_options_);
  if (!reply.ok()) {
    const std::string detail = Redact(reply.error().message());
    Log("Error: failed to submit to RestSMS: %s", Sprintf("Post %q: %s", ShownUrl(url), detail));
    attempt.reason = ShortCause(reply.error(), detail, post_options_.timeout);
    switch (reply.error().code()) {
      case ErrorCode::kInvalidArgument:
        attempt.outcome = SendOutcome::kRefused;
        attempt.reason = "the send URL is not usable: " + detail;
        break;
      case ErrorCode::kNotDelivered: attempt.outcome = SendOutcome::kNotReached; break;
      default: attempt.outcome = SendOutcome::kUnconfirmed; break;
    }
    return attempt;
  }
  Result<PhoneReply> decoded = DecodePhoneReply(reply->body);
  if (!decoded.ok()) {
    attempt.outcome = SendOutcome::kUnconfirmed;
    attempt.reason = "unreadable reply: " + Redact(decoded.error().message());
    return attempt;
  }
  if (!decoded->success) {
    attempt.outcome = SendOutcome::kRefused;
    attempt.reason = Redact(decoded->message);
    return attempt;
  }
  attempt.outcome = SendOutcome::kAccepted;
  return attempt;
}

}  // namespace ruvo::restsms
