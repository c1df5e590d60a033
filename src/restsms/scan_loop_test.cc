/*
 * Tests ScanLoop with an injected attempt, output stream, period and sleep function. Pacing is
 * checked by recording the pauses ScanLoop asks for, so no test really waits.
 */
#include "restsms/discovery.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ruvo::restsms {
namespace {

using std::chrono::steady_clock;

// Regression: with no interface to browse on, every attempt failed at once
// and scan printed tens of thousands of lines a second.
TEST(ScanLoopTest, FastFailuresArePacedToThePeriod) {
  std::ostringstream out;
  int calls = 0;
  std::vector<steady_clock::duration> sleeps;
  const int status = ScanLoop(
      [&]() -> Status {
        if (++calls < 4) return Error("no interface could join the multicast group (IPv4)");
        return OkStatus();
      },
      out, std::chrono::seconds(5), [&](steady_clock::duration d) { sleeps.push_back(d); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(out.str(),
            "Press ^c to exit\n"
            "no interface could join the multicast group (IPv4)\n"
            "no interface could join the multicast group (IPv4)\n"
            "no interface could join the multicast group (IPv4)\n");
  // Three failures produce three pauses. The fourth attempt succeeds and is not followed by one.
  ASSERT_EQ(sleeps.size(), 3u);
  for (auto d : sleeps) {
    // Each pause is expected to be the 5 s period less the time the near-instant attempt already
    // took, hence above 4 s and at most 5 s.
    EXPECT_GT(d, std::chrono::seconds(4));
    EXPECT_LE(d, std::chrono::seconds(5));
  }
}

TEST(ScanLoopTest, FirstSuccessEndsWithoutPause) {
  std::ostringstream out;
  int sleeps = 0;
  EXPECT_EQ(ScanLoop([] { return OkStatus(); }, out, std::chrono::seconds(5),
                     [&](steady_clock::duration) { ++sleeps; }),
            0);
  EXPECT_EQ(out.str(), "Press ^c to exit\n");
  // Success on the first attempt ends the loop with no pause and prints only the prompt.
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace ruvo::restsms
