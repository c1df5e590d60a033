// The control socket: the frame and request readers, and the server and
// client over a real Unix socket in a scratch directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "control/control_client.h"
#include "control/control_server.h"
#include "control/protocol.h"
#include "control/socket_path.h"
#include "tests/support/ci.h"

namespace ruvo::control {
namespace {

using namespace std::chrono_literals;

// Builds a send request for the given number and text and leaves every other field at its default.
// The server tests use the text as the echo, and the text "fail" as the trigger for the handler's
// error.
Request SendRequest(std::string number, std::string text) {
  Request r;
  r.command = Command::kSend;
  r.number = std::move(number);
  r.text = std::move(text);
  return r;
}

// The stream holds three frames back to back: a JSON frame "{}", an empty data frame and a
// 70000-byte data frame, so the test also relies on kMaxAnswerFrameBytes admitting 70000 bytes.
// Feeding it one byte at a time, three at a time, or all at once must give the same frames, which
// shows that Next keeps a partial header or payload until the rest arrives.
TEST(FrameDecoderTest, CutsFramesFromAStreamInAnyPieces) {
  const std::string stream = EncodeFrame(kJsonFrame, "{}") + EncodeFrame(kDataFrame, "") +
                             EncodeFrame(kDataFrame, std::string(70000, 'x'));
  for (size_t piece : {size_t{1}, size_t{3}, stream.size()}) {
    FrameDecoder decoder(kMaxAnswerFrameBytes);
    std::vector<Frame> frames;
    // Each round appends one piece and then drains every complete frame; Next answers an empty
    // optional, not an error, while the buffer holds less than a whole frame.
    for (size_t i = 0; i < stream.size(); i += piece) {
      decoder.Append(std::string_view(stream).substr(i, piece));
      while (true) {
        auto f = decoder.Next();
        ASSERT_TRUE(f.ok());
        if (!f->has_value()) break;
        frames.push_back(**f);
      }
    }
    ASSERT_EQ(frames.size(), 3u) << piece;
    EXPECT_EQ(frames[0].kind, kJsonFrame);
    EXPECT_EQ(frames[0].payload, "{}");
    EXPECT_EQ(frames[1].payload, "");
    EXPECT_EQ(frames[2].payload.size(), 70000u);
    // After the last frame nothing may remain buffered, whatever the piece size.
    EXPECT_EQ(decoder.pending(), 0u);
  }
}

TEST(FrameDecoderTest, RefusesOversizedAndUnknownFramesFromTheHeaderAlone) {
  FrameDecoder big(kMaxRequestBytes);
  // Only the first five bytes, the four length bytes and the kind byte, reach the decoder, so the
  // refusal must come from the announced length alone.
  big.Append(EncodeFrame(kJsonFrame, std::string(kMaxRequestBytes + 1, ' ')).substr(0, 5));
  auto f = big.Next();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "request too large");

  FrameDecoder exact(kMaxRequestBytes);
  // A payload of exactly kMaxRequestBytes is accepted, which pins the limit as inclusive.
  exact.Append(EncodeFrame(kJsonFrame, std::string(kMaxRequestBytes, ' ')));
  auto g = exact.Next();
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->has_value());

  FrameDecoder odd(kMaxRequestBytes);
  // A zero length with the kind byte 'X', which the test expects to be none of the known kinds.
  // The kind is checked before the length, so this fails as "bad frame".
  odd.Append(std::string("\0\0\0\0X", 5));
  EXPECT_EQ(odd.Next().error().message(), "bad frame");
}

TEST(RequestTest, ReadsEachCommandAndRefusesBadShapes) {
  struct Case {
    std::string payload;
    std::string error;  // empty: accepted
  };
  // Each case is a payload and the exact error it must give; an empty error means it is accepted.
  // The cases cover every command, omitted optional members, wrong member types, versions other
  // than 5 and payloads that are not an object. The version 2 payload with a raw 0xff byte fails
  // as "not JSON" because the parser rejects the invalid UTF-8 before any version is read.
  const Case cases[] = {
      {R"({"version":5,"command":"send","number":"+1555","text":"a\nb"})", ""},
      {R"({"version":5,"command":"export"})", ""},
      {R"({"version":5,"command":"export","format":"csv","numbers":["1","2"]})", ""},
      {R"({"version":5,"command":"status","json":true})", ""},
      {R"({"version":5,"command":"search","text":"\"see you\"","numbers":["1"],"json":true})", ""},
      {R"({"version":5,"command":"search","text":5})", "bad request: text is not a text"},
      {R"({"version":5,"command":"search","text":"x","numbers":[1]})",
       "bad request: numbers must be texts"},
      {R"({"version":5,"command":"conversations"})", ""},
      {R"({"version":5,"command":"logs","clear":true})", ""},
      {R"({"version":5,"command":"attach"})", ""},
      {R"({"version":5,"command":"attach","pick":{"shown":"555","recent":true},"count":128})", ""},
      {R"({"version":5,"command":"attach","pick":{}})", ""},
      {R"({"version":5,"command":"attach","pick":[]})",
       "bad request: pick must be an object of shown, a text, and recent, a boolean"},
      {R"({"version":5,"command":"attach","pick":{"shown":"555","recent":"yes"}})",
       "bad request: pick must be an object of shown, a text, and recent, a boolean"},
      {R"({"version":4,"command":"attach","first":[["555",7]],"count":40})",
       "unsupported protocol version 4"},
      {R"({"version":5,"command":"lines","key":"555","sequence":7,"row":0,"count":64})", ""},
      {R"({"version":5,"command":"outboxAct","id":3,"action":"keep"})", ""},
      {R"({"version":5,"command":"showing","screen":1,"key":"","focus":false})", ""},
      {R"({"version":1,"command":"status"})", "unsupported protocol version 1"},
      {R"({"version":5,"command":"lines","row":-1})",
       "bad request: key must be a text, sequence, row and count numbers"},
      {R"({"version":5,"command":"outboxAct","id":3,"action":"resend"})",
       "bad request: unknown action"},
      {R"({"version":5,"command":"showing","focus":"yes"})", "bad request: focus is not a boolean"},
      {R"({"version":5,"command":"markRead","screen":1,"key":"555"})", ""},
      {R"({"version":5,"command":"markRead","screen":1,"key":""})",
       "bad request: screen must be a number, key a text"},
      {R"({"version":5,"command":"deleteConversation","number":"+1555"})", ""},
      {R"({"version":5,"command":"deleteConversation"})", "bad request: number must be a text"},
      {R"({"version":3,"command":"markRead","screen":1,"key":"555"})",
       "unsupported protocol version 3"},
      {R"({"command":"status"})", "bad request: no version"},
      {R"({"version":"1","command":"status"})", "bad request: no version"},
      {R"({"version":5,"command":"reboot"})", "bad request: unknown command"},
      {R"({"version":5,"command":"send","number":5,"text":"x"})",
       "bad request: number and text must be texts"},
      {R"({"version":5,"command":"export","format":"xml"})", "bad request: unknown format"},
      {R"({"version":5,"command":"export","numbers":"5"})", "bad request: numbers is not a list"},
      {R"({"version":5,"command":"export","numbers":[5]})", "bad request: numbers must be texts"},
      {R"({"version":5,"command":"status","json":"yes"})", "bad request: json is not a boolean"},
      {R"([1,2])", "bad request: not an object"},
      {"{\"version\":2,\"command\":\"send\",\"text\":\"\xff\"}", "bad request: not JSON"},
      {"garbage", "bad request: not JSON"},
      {"", "bad request: not JSON"},
  };
  // An accepted case prints the unexpected error when it fails; a refused case must match the
  // message word for word, so changing any error text in ParseRequest means changing it here too.
  for (const Case& c : cases) {
    auto r = ParseRequest(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), c.error) << c.payload;
    }
  }
}

TEST(RequestTest, EncodedRequestsReadBackWithBadBytesReplaced) {
  // The text carries a quote, a comma, a newline, a two-byte UTF-8 letter and a lone 0xff byte.
  // Only the invalid byte changes on the way through: it becomes U+FFFD, whose UTF-8 bytes are EF
  // BF BD.
  Request send = SendRequest("+15551234567", "quote \" comma , line\nbreak \xC3\xA9 bad \xff");
  auto back = ParseRequest(EncodeRequest(send));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->command, Command::kSend);
  EXPECT_EQ(back->number, "+15551234567");
  EXPECT_EQ(back->text, "quote \" comma , line\nbreak \xC3\xA9 bad \xEF\xBF\xBD");

  Request exp;
  exp.command = Command::kExport;
  exp.format = "csv";
  exp.numbers = {"1", "+2"};
  back = ParseRequest(EncodeRequest(exp));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->format, "csv");
  EXPECT_EQ(back->numbers, exp.numbers);

  Request search;
  search.command = Command::kSearch;
  search.text = "\"see you\" café";
  search.numbers = {"+15551234567"};
  search.json = true;
  back = ParseRequest(EncodeRequest(search));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->command, Command::kSearch);
  EXPECT_EQ(back->text, search.text);
  EXPECT_EQ(back->numbers, search.numbers);
  EXPECT_TRUE(back->json);
  // The same request re-encoded as found keeps its text and numbers. Found does not carry the json
  // flag, so only the command and text are checked.
  search.command = Command::kFound;
  back = ParseRequest(EncodeRequest(search));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->command, Command::kFound);
  EXPECT_EQ(back->text, search.text);

  Request attach;
  attach.command = Command::kAttach;
  // pick_first must be set, or the key, the recent flag and the count are not written at all.
  attach.pick_first = true;
  attach.key = "5551234567";
  attach.recent_first = true;
  attach.count = 128;
  back = ParseRequest(EncodeRequest(attach));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->pick_first);
  EXPECT_EQ(back->key, "5551234567");
  EXPECT_TRUE(back->recent_first);
  EXPECT_EQ(back->count, 128u);

  Request read;
  read.command = Command::kMarkRead;
  read.screen = 7;
  read.key = "5551234567";
  back = ParseRequest(EncodeRequest(read));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->command, Command::kMarkRead);
  EXPECT_EQ(back->screen, 7u);
  EXPECT_EQ(back->key, read.key);

  Request remove;
  remove.command = Command::kDeleteConversation;
  remove.number = "+15551234567";
  back = ParseRequest(EncodeRequest(remove));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->command, Command::kDeleteConversation);
  EXPECT_EQ(back->number, remove.number);

  // Round trips the end record: a success, a failure whose message survives unchanged, and an
  // object without an ok member, which reads as "bad answer".
  EXPECT_TRUE(ParseEnd(EncodeEnd(OkStatus())).ok());
  EXPECT_EQ(ParseEnd(EncodeEnd(Error("Send failed to send, no retries: no SIM"))).error().message(),
            "Send failed to send, no retries: no SIM");
  EXPECT_EQ(ParseEnd("{}").error().message(), "bad answer");
}

// SocketPathFor must give one socket per database file however its path is spelled: "./" and
// "b/../b" lead to the same name, while another file gets a different one. The name lies under the
// given directory and is always 21 characters long after the slash. A database in a directory that
// does not exist is refused, so the path must resolve on disk.
TEST(SocketPathTest, OneSocketPerFileWhateverItsSpelling) {
  const std::string dir = ::testing::TempDir() + "ruvo-path-test";
  std::filesystem::create_directories(dir + "/a/b");
  auto one = SocketPathFor("/run/x", dir + "/a/b/ruvo.db");
  auto two = SocketPathFor("/run/x", dir + "/a/./b/../b/ruvo.db");
  auto other = SocketPathFor("/run/x", dir + "/a/ruvo.db");
  ASSERT_TRUE(one.ok() && two.ok() && other.ok());
  EXPECT_EQ(*one, *two);
  EXPECT_NE(*one, *other);
  EXPECT_EQ(one->rfind("/run/x/", 0), 0u);
  EXPECT_EQ(one->size(), std::string("/run/x/").size() + 16 + 5);
  EXPECT_FALSE(SocketPathFor("/run/x", dir + "/missing/ruvo.db").ok());

  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  // With XDG_RUNTIME_DIR set, sockets go in its ruvo subdirectory; without it, they go in a
  // directory under /tmp named by the effective user id.
  EXPECT_EQ(SocketDirectory(), "/run/user/7/ruvo");
  ::unsetenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): no other thread yet
  EXPECT_EQ(SocketDirectory(), "/tmp/ruvo-" + std::to_string(::geteuid()));
  std::filesystem::remove_all(dir);
}

// PrepareSocketDirectory must create the directory with mode 0700 and narrow one that was widened
// to 0755 back to 0700. It must also refuse a symbolic link standing in its place, with an error
// mentioning "not a directory".
TEST(SocketPathTest, DirectoryIsPrivate) {
  const std::string dir = ::testing::TempDir() + "ruvo-dir-test";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(PrepareSocketDirectory(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(PrepareSocketDirectory(dir).ok());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // narrowed again
  std::filesystem::remove_all(dir);
  // A link in its place is refused.
  ASSERT_EQ(::symlink("/tmp", dir.c_str()), 0);
  auto linked = PrepareSocketDirectory(dir);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().message().find("not a directory"), std::string::npos);
  ::unlink(dir.c_str());
}

// A server on a socket in a scratch directory whose handler echoes.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, named by the process id and emptied first, so a socket
    // left behind by an earlier run cannot interfere.
    dir_ = ::testing::TempDir() + "ruvo-control-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(PrepareSocketDirectory(dir_).ok());
    path_ = dir_ + "/test.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts a server whose handler counts every call in served_ and answers a send of "fail" with
  // an error. It streams three lines for export and otherwise echoes the request text through the
  // first output; the other two outputs go unused.
  void StartServer() {
    auto s = ControlServer::Start(
        path_, [this](const Request& r, const ControlServer::Output& out,
                      const ControlServer::Output&, const ControlServer::Output&) {
          ++served_;
          if (r.command == Command::kSend && r.text == "fail") return Status(Error("phone says no"));
          if (r.command == Command::kExport) {
            for (int i = 0; i < 3; ++i) out("piece " + std::to_string(i) + "\n");
          } else {
            out(r.text);
          }
          return OkStatus();
        });
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  // Calls the server at path_ and appends every piece of output to output; the result's served
  // flag tells whether a server answered.
  Result<CallResult> Call(const Request& r, std::string* output) {
    return CallControl(path_, r, [output](std::string_view b) {
      output->append(b);
      return true;
    });
  }

  // A raw connection that sends `bytes` and reads the whole answer.
  std::string RawExchange(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // all of the request has been sent
    // Reads until the server closes its side, so the answer holds every frame the server sent.
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    ::close(fd);
    return answer;
  }

  // Decodes only the first frame of a raw answer and reads it as an end record. It gives "ok", the
  // error message, or "no frame" when no complete frame arrived, so the bad-request cases rely on
  // the end frame coming first.
  static std::string EndText(const std::string& answer) {
    FrameDecoder d(kMaxAnswerFrameBytes);
    d.Append(answer);
    auto f = d.Next();
    if (!f.ok() || !f->has_value()) return "no frame";
    Status end = ParseEnd((*f)->payload);
    return end.ok() ? "ok" : end.error().message();
  }

  std::string dir_;
  std::string path_;
  // Atomic because the handler runs on server threads while the test reads the count.
  std::atomic<int> served_{0};
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, ServesRequestsAndRemovesItsSocketOnStop) {
  // Nothing listening yet: the caller is told to do the work itself.
  std::string out;
  Request status;
  auto none = Call(status, &out);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->served);

  // Once the server is started, the socket file exists and only its owner may read and write it.
  StartServer();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Request exp;
  exp.command = Command::kExport;
  auto r = Call(exp, &out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->served);
  EXPECT_EQ(out, "piece 0\npiece 1\npiece 2\n");

  // The handler's error comes back as the call's own error, not as a served result.
  Request send = SendRequest("1", "fail");
  auto failed = Call(send, &out);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "phone says no");

  // Stop removes the socket file, so later clients again find no server and are told the call was
  // not served.
  server_->Stop();
  EXPECT_NE(::stat(path_.c_str(), &st), 0);
  auto after = Call(status, &out);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->served);
}

// A socket is bound and its descriptor closed without ever listening, which leaves a socket file
// with no server behind it. A client must treat that file as no server rather than as an error,
// and StartServer must replace the file and serve on it.
TEST_F(ControlServerTest, StaleSocketFileIsReplacedAndIgnoredByClients) {
  // A socket file whose server has gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  std::string out;
  auto stale = Call(Request{}, &out);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->served);

  StartServer();
  Request echo = SendRequest("1", "hello");
  auto r = Call(echo, &out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out, "hello");
}

// Each raw case must get an end frame carrying its error, and the handler must never run for any
// of them, so served_ stays 0. Three zero bytes followed by the end of the stream give "request
// incomplete". A normal call afterwards shows the server is still serving.
TEST_F(ControlServerTest, BadRequestsGetAnErrorAndTheServerGoesOn) {
  StartServer();
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"garbage that is no frame", "bad frame"},
      {EncodeFrame(kJsonFrame, "not json"), "bad request: not JSON"},
      {EncodeFrame(kDataFrame, "{}"), "bad request: not a JSON frame"},
      // The header alone announces too much; the rest is never read.
      {EncodeFrame(kJsonFrame, std::string(kMaxRequestBytes + 1, 'x')), "request too large"},
      {std::string("\0\0\0", 3), "request incomplete"},
  };
  for (const Case& c : cases) EXPECT_EQ(EndText(RawExchange(c.bytes)), c.error) << c.error;
  EXPECT_EQ(served_, 0);
  std::string out;
  auto r = Call(SendRequest("1", "still here"), &out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, "still here");
}

// 150 clients that connect and send half a header, then nothing, and then a
// burst of 200 well-behaved clients at once: every one of the burst is
// answered, within the time limit the silent ones are given.
TEST_F(ControlServerTest, SilentClientsAndBurstsDoNotKeepOthersOut) {
  StartServer();
  constexpr int kSilent = 150;
  constexpr int kBurst = 200;
  std::vector<int> idle;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "\0\0", 2, MSG_NOSIGNAL), 2);
    idle.push_back(fd);
  }
  // The clock starts after the silent clients are connected, so the whole burst must finish within
  // kRequestTimeout while those clients still hold their connections.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  burst.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    // Each burst thread sends its own text and counts only an answer that echoes exactly that
    // text. Any other outcome is reported as a failure naming the thread's index.
    burst.emplace_back([&, i] {
      std::string out;
      const std::string text = "quick " + std::to_string(i);
      auto r = Call(SendRequest("1", text), &out);
      if (r.ok() && out == text) {
        ++answered;
      } else {
        ADD_FAILURE() << i << ": " << (r.ok() ? out : r.error().message());
      }
    });
  }
  for (std::thread& t : burst) t.join();
  EXPECT_EQ(answered, kBurst);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestTimeout);
  // The idle ones are dropped at the time limit with an error.
  char buf[256];
  // This recv blocks until the server gives up on the first silent client, then reads that
  // client's end frame.
  const ssize_t n = ::recv(idle[0], buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(EndText(std::string(buf, n)), "request timed out");
  for (int fd : idle) ::close(fd);
}

// A stream's pieces written "now" go whole or not at all: a client that
// does not read makes them refused once its socket is full, and what is
// written after them with `out` follows in order, every piece intact.
TEST_F(ControlServerTest, PiecesWrittenNowGoWholeOrNotAtAll) {
  // written_now counts the pieces out_now accepted before its first refusal, and filled marks that
  // the refusal has happened. Each piece starts with its count, so the client can check both the
  // order and that no piece was cut or merged.
  std::atomic<int> written_now{0};
  std::atomic<bool> filled{false};
  auto s = ControlServer::Start(
      path_, [&](const Request&, const ControlServer::Output& out, const ControlServer::Output&,
                 const ControlServer::Output& out_now) {
        const std::string piece(1000, 'x');
        while (out_now(std::to_string(written_now.load()) + piece)) ++written_now;
        filled = true;
        (void)out("after");
        return OkStatus();
      });
  ASSERT_TRUE(s.ok()) << s.error().message();
  Request attach;
  attach.command = Command::kAttach;
  Result<AnswerStream> stream = AnswerStream::Open(path_, attach);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // The client reads nothing while the handler fills the socket; this polls up to 1000 times, 5 ms
  // apart, for the first refusal.
  for (int i = 0; i < 1000 && !filled; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(filled);
  EXPECT_GT(written_now, 0);
  // Every accepted piece must come back whole and in order, followed by the "after" text that was
  // written with out once the socket was full.
  for (int i = 0; i < written_now; ++i) {
    Result<std::string> piece = stream->Next(std::chrono::milliseconds(5000));
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    ASSERT_EQ(*piece, std::to_string(i) + std::string(1000, 'x'));
  }
  Result<std::string> after = stream->Next(std::chrono::milliseconds(5000));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, "after");
  (*s)->Stop();
}

// Each screen's stream keeps a worker for as long as it lasts, and another
// takes its place: more streams than workers are all served, and so is a
// request made while they last.
TEST_F(ControlServerTest, StreamsBeyondTheWorkersLeaveRoomForRequests) {
  // Shared with the workers, which Stop does not wait for.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Attach requests answer "hello" and then hold their worker until release is set; other requests
  // echo their text and end at once.
  auto s = ControlServer::Start(
      path_, [release](const Request& r, const ControlServer::Output& out,
                       const ControlServer::Output&, const ControlServer::Output&) {
        (void)out(r.command == Command::kAttach ? "hello" : r.text);
        while (r.command == Command::kAttach && !*release) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return OkStatus();
      });
  ASSERT_TRUE(s.ok()) << s.error().message();
  Request attach;
  attach.command = Command::kAttach;
  std::vector<AnswerStream> streams;
  // Opens two more attach streams than there are workers and reads each stream's hello, so every
  // stream, including those beyond kWorkers, must have been given a worker.
  for (int i = 0; i < kWorkers + 2; ++i) {
    Result<AnswerStream> stream = AnswerStream::Open(path_, attach);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    Result<std::string> hello = stream->Next(std::chrono::milliseconds(5000));
    ASSERT_TRUE(hello.ok()) << i << ": " << hello.error().message();
    streams.push_back(std::move(*stream));
  }
  // While every stream still holds its worker, a plain send must still be answered.
  std::string out;
  Result<CallResult> answered = Call(SendRequest("1", "still served"), &out);
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(out, "still served");
  *release = true;
  (*s)->Stop();
}

TEST_F(ControlServerTest, AnotherUserIsRefusedBeforeAnythingIsRead) {
  // Runs only as root. The child switches to another user and first sends a raw request, so that
  // the server's credential check answers it; it then makes a normal call, which the client
  // refuses by itself. Both results come back through the pipe as "text|mine".
  if (::geteuid() != 0) RUVO_CANNOT_RUN("needs root to act as another user");
  StartServer();
  // Open the way in, so that only the credential check stands between.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child leaves with _exit so it skips the exit handlers it inherited; exit code 3 means it
    // could not change user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Raw, so that the server's own check is what answers (our client
    // would refuse a server of another user before sending).
    const std::string text =
        EndText(RawExchange(EncodeFrame(kJsonFrame, EncodeRequest(SendRequest("1", "x")))));
    std::string mine;
    auto r = CallControl(path_, Request{}, [](std::string_view) { return true; });
    mine = r.ok() ? "served" : r.error().message();
    const std::string both = text + "|" + mine;
    (void)::write(pipe_fds[1], both.data(), both.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its copy of the write end, so read sees end of file once the child
  // exits.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "permission denied|control socket: not served by this user");
  // The refusal must come before the handler runs, so served_ stays 0.
  EXPECT_EQ(served_, 0);
}

}  // namespace
}  // namespace ruvo::control
