/*
 * Tests the send client against phones on loopback: endpoints that record each request as JSON,
 * scripted servers that answer with fixed bytes, silent listeners and a refusing port. They pin
 * down the URL and query a phone receives, how a reply body is judged, and how each transport
 * failure maps to an error prefix and to a number of rediscovery calls. They also cover SendOnce's
 * four outcomes and the IPv6 host form. Last, they check that the token is redacted from every
 * error and log line only while its client lives.
 */
#include "restsms/phone_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "common/format.h"
#include "common/mutex.h"
#include "logfilter/log.h"
#include "restsms-peer/peer.h"
#include "restsms/phone_reply.h"
#include "restsms/query.h"
#include "restsms/test_util.h"
#include "tests/support/log_capture.h"

namespace ruvo::restsms {
namespace {

using restsms_peer::ReplyKind;
using restsms_peer::SendEndpoint;
using restsms_peer::SendReply;
using ::ruvo::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A send endpoint on loopback that keeps what it records.
class Phone {
 public:
  // Port 0 lets the system pick a free port; port() and url() read the one actually bound. Each
  // recorded line is parsed as JSON and appended under mu_, since the test reads the list while
  // the endpoint may still be recording.
  explicit Phone(SendReply reply = {}) {
    auto started =
        SendEndpoint::Start("127.0.0.1:0", std::move(reply), [this](const std::string& line) {
          MutexLock lock(mu_);
          requests_.push_back(nlohmann::json::parse(line));
        });
    EXPECT_TRUE(started.ok()) << started.error().message();
    endpoint_ = std::move(*started);
  }
  std::string url() const { return Sprintf("http://127.0.0.1:%d/send", endpoint_->port()); }
  int port() const { return endpoint_->port(); }
  // Returns a copy, so callers can index and iterate without holding the lock.
  std::vector<nlohmann::json> requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  Mutex mu_;
  std::vector<nlohmann::json> requests_ GUARDED_BY(mu_);
  std::unique_ptr<SendEndpoint> endpoint_;
};

// A space becomes '+', unreserved bytes stay, and every other byte, NUL and 0xff included, becomes
// %XX in upper case; the explicit length 8 keeps the embedded NUL in the input.
TEST(QueryEscapeTest, EscapesBytewiseWithUpperCaseHex) {
  EXPECT_EQ(QueryEscape("hi there"), "hi+there");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("é"), "%C3%A9");
  EXPECT_EQ(QueryEscape(std::string("+&=/?%\0\xff", 8)), "%2B%26%3D%2F%3F%25%00%FF");
}

// "a&b c" goes out as a%26b+c, escaped like the text; the '+' of the number becomes %2B. An empty
// token leaves the token parameter out entirely.
TEST(PhoneClientTest, FormatEscapesTheTokenLikeTheText) {
  auto with = MakePhoneClient("http://phone:8090/send", "a&b c");
  EXPECT_EQ(with->RequestUrl("+15551234567", "hi there"),
            "http://phone:8090/send?phoneno=%2B15551234567&message=hi+there&token=a%26b+c");
  auto without = MakePhoneClient("http://phone:8090/send", "");
  EXPECT_EQ(without->RequestUrl("+15551234567", "hi there"),
            "http://phone:8090/send?phoneno=%2B15551234567&message=hi+there");
}

// What reaches the phone: the request target for each number, text and token.
TEST(PhoneClientTest, RequestTargetOnTheWire) {
  struct Case {
    std::string token, number, text, target;
  };
  // Every case builds a fresh client on the same phone, so the recorded requests follow case
  // order; index 7 below is the "s3cret" case.
  const Case cases[] = {
      {"", "+15551234567", "hi there", "/send?phoneno=%2B15551234567&message=hi+there"},
      {"", "5551234567", "x", "/send?phoneno=%2B15551234567&message=x"},  // 10 bytes: +1
      {"", "15551234567", "x", "/send?phoneno=15551234567&message=x"},    // 11 bytes
      {"", "555-123-4567", "x", "/send?phoneno=555-123-4567&message=x"},  // 12 bytes
      {"", "555123456", "x", "/send?phoneno=555123456&message=x"},        // 9 bytes
      {"", "", "x", "/send?phoneno=&message=x"},
      {"", "+15551234567", "é", "/send?phoneno=%2B15551234567&message=%C3%A9"},
      {"s3cret", "+15551234567", "a&b", "/send?phoneno=%2B15551234567&message=a%26b&token=s3cret"},
      {"a&b c", "+1", "", "/send?phoneno=%2B1&message=&token=a%26b+c"},
  };
  Phone phone;
  for (const Case& c : cases) {
    auto sender = MakePhoneClient(phone.url(), c.token);
    const Status sent = sender->SendMessage(c.number, c.text);
    EXPECT_TRUE(sent.ok()) << c.number << ": " << sent.error().message();
    // Checked before back(), which must not be called on an empty list.
    ASSERT_FALSE(phone.requests().empty());
    EXPECT_EQ(phone.requests().back()["target"], c.target) << c.number << " " << c.text;
  }
  const auto requests = phone.requests();
  // One request per case: no case was resent by a rediscovery.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/send");
    // Everything travels in the query; the POST body stays empty.
    EXPECT_EQ(request["body"], "");
    EXPECT_EQ(request["headers"]["Cache-Control"], "no-cache");
    EXPECT_EQ(request["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  }
  // The endpoint's "query" holds decoded values, so "hi+there" reads back as "hi there".
  EXPECT_EQ(requests[0]["query"]["message"], "hi there");
  EXPECT_EQ(requests[7]["query"]["token"], "s3cret");
}

// Tokens holding the query's own separators and escapes reach the phone as
// configured, and cannot change the other parameters.
TEST(PhoneClientTest, TokenWithQuerySyntaxReachesThePhoneUnchanged) {
  // Each token holds '+', '%', '#', '&', '=', '?' or '/'. The fourth would add a second phoneno if
  // it went out unescaped.
  const std::string tokens[] = {"a+b", "p%41ss", "x#y", "k&phoneno=%2B19998887777", "a b=c?d/e"};
  Phone phone;
  for (const std::string& token : tokens) {
    auto sender = MakePhoneClient(phone.url(), token);
    const Status sent = sender->SendMessage("+15551234567", "hi there");
    EXPECT_TRUE(sent.ok()) << token << ": " << sent.error().message();
    ASSERT_FALSE(phone.requests().empty());
    const nlohmann::json request = phone.requests().back();
    EXPECT_EQ(request["query"]["token"], token) << request.dump();
    EXPECT_EQ(request["query"]["phoneno"], "+15551234567") << request.dump();
    EXPECT_EQ(request["query"]["message"], "hi there") << request.dump();
    // Exactly three parameters: nothing in a token split off a parameter of its own.
    EXPECT_EQ(request["query"].size(), 3u) << request.dump();
    EXPECT_EQ(request["target"],
              "/send?phoneno=%2B15551234567&message=hi+there&token=" + QueryEscape(token));
  }
}

// HTTP status 500 or 404 with a success body still counts as sent. An empty or non-JSON body fails
// with "Parse: ", and "success": false with "Send failed to send, no retries: ".
TEST(PhoneClientTest, RepliesAreJudgedByTheirBodyOnly) {
  struct Case {
    SendReply reply;
    std::string error;  // empty: success; else the error's prefix
  };
  const Case cases[] = {
      {{.kind = ReplyKind::kSuccess, .status = 500}, ""},
      {{.kind = ReplyKind::kSuccess, .status = 404}, ""},
      {{.kind = ReplyKind::kEmpty, .status = 200}, "Parse: unexpected end of JSON input"},
      {{.kind = ReplyKind::kNotJson, .status = 200}, "Parse: "},
      {{.kind = ReplyKind::kFailure, .message = "no SIM"},
       "Send failed to send, no retries: no SIM"},
  };
  for (const Case& c : cases) {
    Phone phone(c.reply);
    auto sender = MakePhoneClient(phone.url(), "");
    const Status sent = sender->SendMessage("+15551234567", "hi");
    if (c.error.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error().message();
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_THAT(sent.error().message(), StartsWith(c.error));
    }
    // One request per case: neither a parse failure nor a refusal is sent again.
    EXPECT_EQ(phone.requests().size(), 1u);
  }
}

TEST(DecodeResponseTest, Lenient) {
  struct Case {
    std::string body;
    bool ok, success;
    std::string message;
  };
  // Key names match regardless of case and extra keys are ignored. A missing or null field, or a
  // top-level null, decodes as not sent with an empty message. Wrong value types, non-object JSON,
  // trailing values, truncation and empty or blank bodies are errors.
  const Case cases[] = {
      {R"({"success":true,"message":"sent"})", true, true, "sent"},
      {R"({"SUCCESS":true,"Message":"x","extra":[1,{}]})", true, true, "x"},
      {R"({"message":"no SIM"})", true, false, "no SIM"},
      {R"({"success":null,"message":null})", true, false, ""},
      {" null ", true, false, ""},
      {"", false, false, ""},
      {"  \n", false, false, ""},
      {R"({"success":"true"})", false, false, ""},
      {R"({"success":1})", false, false, ""},
      {R"({"message":5})", false, false, ""},
      {"[true]", false, false, ""},
      {R"({"success":true} {})", false, false, ""},
      {R"({"success":true)", false, false, ""},
  };
  for (const Case& c : cases) {
    Result<PhoneReply> decoded = DecodePhoneReply(c.body);
    ASSERT_EQ(decoded.ok(), c.ok) << Quote(c.body);
    if (!c.ok) {
      // Every decode error carries text, which SendMessageTries puts after "Parse: ".
      EXPECT_FALSE(decoded.error().message().empty());
      continue;
    }
    EXPECT_EQ(decoded->success, c.success) << c.body;
    EXPECT_EQ(decoded->message, c.message) << c.body;
  }
  EXPECT_EQ(DecodePhoneReply("").error().message(), "unexpected end of JSON input");
}

TEST(PhoneClientTest, BrokenRepliesFailWithRead) {
  // Content-Length promises 100 bytes but only six follow; the second script sends a
  // 3,000,000-byte body. Both must fail at the read stage.
  const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"succ";
  const std::string huge =
      "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, ' ');
  for (const std::string& script : {truncated, huge}) {
    testing::ScriptedServer server(script);
    auto sender = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", server.port()), "");
    int retries = 0;
    sender->SetRetry([&](PhoneClient&) {
      ++retries;
      return OkStatus();
    });
    const Status sent = sender->SendMessage("+15551234567", "hi");
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().message(), StartsWith("Read: "));
    // The kBadReply branch returns "Read: " before any rediscovery is tried.
    EXPECT_EQ(retries, 0);
  }
}

// The listener accepts but never answers. A timeout is neither kNameLookup nor kSystem, so the
// client gives up at once with "after 0 tries".
TEST(PhoneClientTest, SilentPhoneTimesOutWithoutRediscovery) {
  testing::SilentListener silent;
  auto sender = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", silent.port()), "");
  int retries = 0;
  sender->SetRetry([&](PhoneClient&) {
    ++retries;
    return OkStatus();
  });
  const auto start = std::chrono::steady_clock::now();
  const Status sent = sender->SendMessage("+15551234567", "hi");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), StartsWith("Submit failure after 0 tries: "));
  EXPECT_TRUE(sent.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(retries, 0);
  // The 4900 ms floor leaves a little timer slack under the default 5 s POST timeout; 30 s only
  // catches a hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// One request, classified by whether the phone may have sent the message.
TEST(PhoneClientTest, SendOnceTellsUnreachedFromUnanswered) {
  // One phone per reply kind, plus a silent listener and a refusing port, so each SendOnce outcome
  // has its own case.
  Phone accepting;
  Phone refusing({.kind = ReplyKind::kFailure, .message = "no SIM"});
  Phone garbling({.kind = ReplyKind::kNotJson});
  testing::SilentListener silent;
  // A refused connection never reached the phone. ShortCause takes the system's words from the
  // trailing parentheses and lower-cases their first letter.
  const std::string refused_url = Sprintf("http://127.0.0.1:%d/send", testing::RefusingPort());
  const struct Case {
    std::string url;
    SendOutcome outcome;
    std::string reason_start;
  } cases[] = {
      {accepting.url(), SendOutcome::kAccepted, ""},
      {refusing.url(), SendOutcome::kRefused, "no SIM"},
      {refused_url, SendOutcome::kNotReached, "connection refused"},
      {"", SendOutcome::kNotReached, "the phone's address is not known yet"},
      {Sprintf("http://127.0.0.1:%d/send", silent.port()), SendOutcome::kUnconfirmed,
       "no reply within 1 s"},
      {garbling.url(), SendOutcome::kUnconfirmed, "unreadable reply: "},
  };
  for (const Case& c : cases) {
    auto client = MakePhoneClient(c.url, "");
    PostOptions options = client->post_options();
    // With 1000 ms, ShortCause rounds up as (1000 + 999) / 1000 = 1, hence "no reply within 1 s".
    options.timeout = std::chrono::milliseconds(1000);
    client->SetPostOptions(options);
    const SendAttempt a = client->SendOnce("5551234567", "hi");
    EXPECT_EQ(a.outcome, c.outcome) << c.url;
    EXPECT_THAT(a.reason, StartsWith(c.reason_start)) << c.url;
    // SendOnce never rediscovers, so the URL reported is the one the client was built with, ""
    // included.
    EXPECT_EQ(a.url, c.url);
  }
  // SendOnce makes at most one request, so the accepting phone records exactly one.
  EXPECT_EQ(accepting.requests().size(), 1u);
}

// A connection that breaks after the request went out may have been acted
// on: the client must not send it again through its rediscovery loop.
TEST(PhoneClientTest, AnUnansweredRequestMayHaveBeenSentAndIsNotSentAgain) {
  // The request went out before the connection broke. That failure is not kNotDelivered, so no
  // rediscovery and no resend happen. MayHaveBeenSent finds kNoReply or kBadReply in the chain.
  testing::ScriptedServer server("");  // reads the request, closes without a reply
  auto sender = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", server.port()), "");
  int retries = 0;
  sender->SetRetry([&](PhoneClient&) {
    ++retries;
    return OkStatus();
  });
  const Status sent = sender->SendMessage("5551234567", "hi");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(retries, 0);
  EXPECT_TRUE(MayHaveBeenSent(sent.error())) << sent.error().message();
}

// A refused connection is kNotDelivered with a kSystem transport, so each failure rediscovers once
// (the hook succeeds at once) and resends with tries + 1. POSTs at tries 0 through 6 fail: 7
// logged errors and 6 hook calls, and at tries 6 > kMaxTries the send gives up.
TEST(PhoneClientTest, RefusalsRediscoverSixTimesThenGiveUp) {
  const int port = testing::RefusingPort();
  auto sender = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", port), "");
  auto log = LogCapture::Install();
  int retries = 0;
  sender->SetRetry([&](PhoneClient& c) {
    ++retries;
    c.SetRestSms("127.0.0.1", port);
    return OkStatus();
  });
  const Status sent = sender->SendMessage("5551234567", "hi");
  log->Uninstall();
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), StartsWith("Submit failure after 6 tries: Post \"http://"));
  EXPECT_TRUE(sent.error().Is(ErrorCode::kSystem));
  EXPECT_EQ(retries, 6);
  EXPECT_EQ(log->Matching("Error: failed to submit to RestSMS: ").size(), 7u);
  // Every retry sends the fixed-up number again, not a doubled "+1+1".
  EXPECT_EQ(log->Matching("To: +1+1").size(), 0u);
}

// After the first refusal, RetryFindRestSms(12) calls a hook that always fails all 12 times and
// returns its last error, prefixed with "Submit: ".
TEST(PhoneClientTest, RediscoveryFailureEndsTheSend) {
  auto sender = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", testing::RefusingPort()), "");
  int retries = 0;
  sender->SetRetry([&](PhoneClient&) {
    ++retries;
    return Status(Error("Unable to locate RestSMS"));
  });
  const Status sent = sender->SendMessage("+15551234567", "hi");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "Submit: Unable to locate RestSMS");
  EXPECT_EQ(retries, 12);
}

TEST(PhoneClientTest, NoRetryHook) {
  // An empty URL without a hook sends nothing.
  auto empty = MakePhoneClient("", "");
  // With an empty URL and no hook, the client returns before making any request.
  EXPECT_EQ(empty->SendMessage("+15551234567", "hi").error().message(), "Retry is nil!");

  // A refusal without a hook is logged, then reported the same way.
  auto refused = MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", testing::RefusingPort()), "");
  auto log = LogCapture::Install();
  const Status sent = refused->SendMessage("+15551234567", "hi");
  log->Uninstall();
  EXPECT_EQ(sent.error().message(), "Retry is nil!");
  EXPECT_EQ(log->Matching("Error: failed to submit to RestSMS: ").size(), 1u);
}

TEST(PhoneClientTest, EmptyURLIsFoundFirst) {
  Phone phone;
  auto sender = MakePhoneClient("", "");
  int retries = 0;
  // The first two calls fail; the third sets the URL and succeeds, and RetryFindRestSms stops
  // there. After that a single request goes out.
  sender->SetRetry([&](PhoneClient& c) {
    if (++retries < 3) return Status(Error("Unable to locate RestSMS"));
    c.SetRestSms("127.0.0.1", phone.port());
    return OkStatus();
  });
  EXPECT_TRUE(sender->SendMessage("+15551234567", "hi").ok());
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(phone.requests().size(), 1u);

  auto lost = MakePhoneClient("", "");
  retries = 0;
  lost->SetRetry([&](PhoneClient&) {
    ++retries;
    return Status(Error("Unable to locate RestSMS"));
  });
  EXPECT_EQ(lost->SendMessage("+15551234567", "hi").error().message(),
            "Submit: Unable to locate RestSMS");
  EXPECT_EQ(retries, 12);
}

TEST(PhoneClientTest, UnparsableURLFailsWithNewRequest) {
  int retries = 0;
  // An unclosed IPv6 bracket and a URL with no scheme both fail as kInvalidArgument, which returns
  // "NewRequest: " before any rediscovery. `retries` is shared by both clients, so the total must
  // stay 0.
  for (const char* url : {"http://[::1/send", "no scheme here"}) {
    auto sender = MakePhoneClient(url, "");
    sender->SetRetry([&](PhoneClient&) {
      ++retries;
      return OkStatus();
    });
    const Status sent = sender->SendMessage("+15551234567", "hi");
    ASSERT_FALSE(sent.ok()) << url;
    EXPECT_THAT(sent.error().message(), StartsWith("NewRequest: ")) << url;
  }
  EXPECT_EQ(retries, 0);
}

TEST(PhoneClientTest, RetryFindRestSmsCounts) {
  auto c = MakePhoneClient("", "");
  // Without a hook this returns no error and calls nothing.
  EXPECT_TRUE(c->RetryFindRestSms(12).ok());  // no hook: nothing to do
  int calls = 0;
  c->SetRetry([&](PhoneClient&) {
    ++calls;
    return calls < 3 ? Status(Error(Sprintf("miss %d", calls))) : OkStatus();
  });
  EXPECT_TRUE(c->RetryFindRestSms(0).ok());
  EXPECT_TRUE(c->RetryFindRestSms(-1).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(c->RetryFindRestSms(5).ok());
  EXPECT_EQ(calls, 3);
  calls = 0;
  // After the reset, calls 1 and 2 both miss and the loop ends at count 2, returning "miss 2".
  EXPECT_EQ(c->RetryFindRestSms(2).error().message(), "miss 2");
  EXPECT_EQ(calls, 2);
}

TEST(PhoneClientTest, SetRestSmsUsesUrlHostForm) {
  struct Case {
    std::string ip;
    int port;
    std::string url;
  };
  // IPv4 stays as is and IPv6 goes in brackets in inet_ntop's canonical form: lower case, zero
  // runs compressed. The zone's '%' is escaped as %25.
  const Case cases[] = {
      {"192.168.1.20", 8090, "http://192.168.1.20:8090/send"},
      {"fe80::1", 8090, "http://[fe80::1]:8090/send"},
      {"2001:DB8:0:0:0:0:0:1", 1, "http://[2001:db8::1]:1/send"},
      {"fe80::1%eth0", 8090, "http://[fe80::1%25eth0]:8090/send"},
  };
  auto c = MakePhoneClient("", "");
  auto log = LogCapture::Install();
  for (const Case& test : cases) {
    c->SetRestSms(test.ip, test.port);
    EXPECT_EQ(c->RestSmsUrl(), test.url);
  }
  log->Uninstall();
  // Each SetRestSms logs its URL once; the log shows the canonical form, not the text that was
  // passed in.
  EXPECT_EQ(log->Matching("Info: RestSMS URL: http://[2001:db8::1]:1/send").size(), 1u);
}

// The token is a secret: no log line and no error text may show it.
TEST(PhoneClientTest, TokenNeverLoggedOrReturned) {
  const std::string token = "tok-S3CRET-42";
  auto log = LogCapture::Install();
  std::vector<std::string> errors;

  // The hook succeeds without changing the URL, so the refusals repeat until the try limit. The
  // final error quotes the shown URL, whose token value is replaced.
  auto refused =
      MakePhoneClient(Sprintf("http://127.0.0.1:%d/send", testing::RefusingPort()), token);
  refused->SetRetry([](PhoneClient&) { return OkStatus(); });
  errors.push_back(refused->SendMessage("5551234567", "abcdefghijkl").error().message());

  // No hook is set, but an unparsable URL returns "NewRequest: " before the hook is checked; its
  // text also quotes the shown URL.
  auto unparsable = MakePhoneClient("http://[bad/send", token);
  errors.push_back(unparsable->SendMessage("5551234567", "hi").error().message());

  Phone failing({.kind = ReplyKind::kFailure, .message = "wrong token"});
  // The number "x" passes through unchanged; the phone's refusal text ends up in the error.
  errors.push_back(MakePhoneClient(failing.url(), token)->SendMessage("x", "hi").error().message());

  Phone ok;
  EXPECT_TRUE(MakePhoneClient(ok.url(), token)->SendMessage("5551234567", "hi").ok());
  EXPECT_EQ(ok.requests().at(0)["query"]["token"], token);  // the phone still gets it
  log->Uninstall();

  ASSERT_FALSE(log->lines().empty());
  for (const std::string& line : log->lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
  for (const std::string& error : errors) EXPECT_THAT(error, Not(HasSubstr(token)));
  EXPECT_THAT(errors[0], HasSubstr("&token=REDACTED\""));
  EXPECT_THAT(errors[1], HasSubstr("&token=REDACTED\""));
  // The trace line shows the first 10 bytes of the text only.
  EXPECT_EQ(log->Matching("Trace: SendMessage: To: 5551234567, Msg: abcdefghij\n").size(), 1u);
  EXPECT_EQ(log->Matching("Msg: abcdefghijk").size(), 0u);
}

// A phone whose reply echoes the token, raw or as it stood in the query:
// neither the error (the status line) nor any log line shows it, whoever
// logs it, for as long as the client lives.
TEST(PhoneClientTest, TokenEchoedByThePhoneIsRedacted) {
  // The space and the '&' make the escaped form differ from the raw one, so each must be redacted
  // separately.
  const std::string token = "to ken&42";
  const std::string escaped = QueryEscape(token);
  auto log = LogCapture::Install();
  Phone echoing(
      {.kind = ReplyKind::kFailure, .message = "bad token " + token + " in token=" + escaped});
  auto sender = MakePhoneClient(echoing.url(), token);
  const Status sent = sender->SendMessage("5551234567", "hi");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(),
            "Send failed to send, no retries: bad token REDACTED in token=REDACTED");
  logfilter::Log("Error: %s", sent.error().message());
  // The client is never involved here: the program-wide logger redacts both forms while the client
  // lives.
  logfilter::Log("Error: sending message: reply %s / %s", token, escaped);
  // Destroying the client removes both secrets from the logger, so the next line keeps the token.
  sender.reset();
  logfilter::Log("Info: after the client: %s", token);
  log->Uninstall();

  EXPECT_EQ(log->Matching("Error: sending message: reply REDACTED / REDACTED").size(), 1u);
  size_t shown = 0;
  for (const std::string& line : log->lines()) {
    if (line.find("after the client") != std::string::npos) {
      ++shown;
      continue;
    }
    EXPECT_THAT(line, Not(HasSubstr(token)));
    EXPECT_THAT(line, Not(HasSubstr(escaped)));
  }
  // The rule ends with the client: other texts are not touched.
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(log->Matching("Info: after the client: " + token).size(), 1u);
}

}  // namespace
}  // namespace ruvo::restsms
