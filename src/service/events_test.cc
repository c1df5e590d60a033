// The service's events as a screen reads them: each kind reads back as it
// was written, and what a broken service may send is refused with a reason.
#include "service/events.h"

#include <gtest/gtest.h>

namespace ruvo::service {
namespace {

outbox::Entry SomeEntry() {
  outbox::Entry e;
  e.id = 7;
  e.number = "+15551234567";
  e.text = "line one\nline two \xF0\x9F\x91\x8D";
  e.state = outbox::State::kUnconfirmed;
  e.reason = "no reply";
  e.attempts = 3;
  e.written = outbox::TimePoint(std::chrono::nanoseconds(1700000000123456789));
  e.since = e.written + std::chrono::seconds(5);
  e.next_try = e.written + std::chrono::seconds(10);
  e.handed = e.written + std::chrono::seconds(1);
  return e;
}

TEST(EventsTest, EachKindReadsBackAsWritten) {
  std::vector<Event> events(12);
  events[0].kind = Event::Kind::kHello;
  events[0].protocol = 2;
  events[0].program = "ruvo v0.1.3";
  events[0].screen = 4;
  events[0].outbox = {SomeEntry()};
  events[0].unread = {{"5551234567", 2}};
  events[0].first_rows = 2;
  events[1].kind = Event::Kind::kReceived;
  events[1].number = "5551234567";
  events[1].at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  events[1].text = "hi";
  events[2] = events[1];
  events[2].kind = Event::Kind::kSent;
  events[3].kind = Event::Kind::kOutbox;
  events[3].change.kind = outbox::Event::Kind::kAccepted;
  events[3].change.entry = SomeEntry();
  events[3].change.at = events[1].at;
  events[3].change.status = "Sent";
  events[4].kind = Event::Kind::kStatus;
  events[4].text = "Error: something";
  events[4].logged = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789));
  events[5].kind = Event::Kind::kUnread;
  events[5].key = "5551234567";
  events[5].count = 3;
  events[6].kind = Event::Kind::kAlert;
  events[6].summary = "Jane";
  events[6].body = "hi";
  events[6].bell = true;
  events[7].kind = Event::Kind::kPing;
  events[8].kind = Event::Kind::kPushHandled;
  events[8].text = "bad push: not JSON";
  events[9].kind = Event::Kind::kPushHandled;  // stored: no error
  events[10].kind = Event::Kind::kRows;
  events[10].key = "5551234567";
  events[10].sequence = 7;
  events[10].total = 900;
  events[10].first_row = 898;
  events[10].records.resize(2);
  events[10].records[0].text = "line\nbreak \u00e9";
  events[10].records[0].received_stamp = 1700000000123;
  events[10].records[1].sent = true;
  events[11].kind = Event::Kind::kDeleted;
  events[11].key = "5551234567";
  for (const Event& e : events) {
    const std::string encoded = EncodeEvent(e);
    Result<Event> back = DecodeEvent(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().message();
    EXPECT_EQ(back->kind, e.kind) << encoded;
    EXPECT_EQ(back->protocol, e.protocol);
    EXPECT_EQ(back->program, e.program);
    EXPECT_EQ(back->screen, e.screen);
    EXPECT_EQ(back->outbox, e.outbox);
    EXPECT_EQ(back->unread, e.unread);
    EXPECT_EQ(back->first_rows, e.first_rows);
    EXPECT_EQ(back->number, e.number);
    EXPECT_EQ(back->at, e.at);
    EXPECT_EQ(back->text, e.text);
    EXPECT_EQ(back->change.kind, e.change.kind);
    EXPECT_EQ(back->change.entry, e.change.entry);
    EXPECT_EQ(back->change.status, e.change.status);
    EXPECT_EQ(back->logged, e.logged);
    EXPECT_EQ(back->key, e.key);
    EXPECT_EQ(back->count, e.count);
    EXPECT_EQ(back->summary, e.summary);
    EXPECT_EQ(back->body, e.body);
    EXPECT_EQ(back->bell, e.bell);
    EXPECT_EQ(back->sequence, e.sequence);
    EXPECT_EQ(back->total, e.total);
    EXPECT_EQ(back->first_row, e.first_row);
    EXPECT_EQ(back->records, e.records);
  }
}

TEST(EventsTest, RefusesWhatABrokenServiceMaySend) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "bad event: not JSON"},
      {"[1]", "bad event: not an object"},
      {R"({"event":"reboot"})", "bad event: unknown event"},
      {R"({"event":5})", "bad event: no event name"},
      {R"({"event":"hello"})", "bad event: hello without protocol"},
      {R"({"event":"hello","protocol":2,"outbox":{}})", "bad event: outbox is not a list"},
      {R"({"event":"hello","protocol":2,"outbox":[{"id":1}]})",
       "bad event: an outbox entry lacks a member"},
      {R"({"event":"hello","protocol":2,"unread":{"5":"x"}})",
       "bad event: an unread count is not a number"},
      {R"({"event":"received","number":"5","text":"x"})",
       "bad event: a message lacks number, at or text"},
      {R"({"event":"outbox","kind":"vanished","entry":{}})", "bad event: unknown outbox change"},
      {R"({"event":"outbox","kind":"changed","entry":{"id":1,"number":"5","text":"x","state":9,)"
       R"("reason":"","attempts":0,"written":0,"since":0,"nextTry":0,"handed":0}})",
       "bad event: unknown outbox state"},
      {R"({"event":"unread","key":"5","count":-1})", "bad event: unread without key or count"},
      {R"({"event":"alert","summary":"x"})", "bad event: alert without summary, body or bell"},
      {R"({"event":"rows","key":"5","sequence":1,"total":-1,"row":0,"lines":[]})",
       "bad event: rows without key, sequence, total, row or lines"},
      {R"({"event":"deleted","key":""})", "bad event: deleted without key"},
  };
  for (const Case& c : cases) {
    Result<Event> e = DecodeEvent(c.payload);
    ASSERT_FALSE(e.ok()) << c.payload;
    EXPECT_EQ(e.error().message(), c.error) << c.payload;
  }
}

}  // namespace
}  // namespace ruvo::service
