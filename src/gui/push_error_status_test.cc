/*
 * Drives PushErrorStatus through table-driven event sequences and checks what LineArrives and
 * Succeeded answer at each step. Each case gets a fresh tracker, so no state carries over from one
 * case to the next.
 */
#include "gui/push_error_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::gui {
namespace {

constexpr char kError[] = "write: no space left on device";
// The log line holds kError after its date, time and level word, which is how LineArrives
// recognises it by substring.
constexpr char kErrorLine[] = "2026/12/17 08:15:55 Error: write: no space left on device";

// Each case is a sequence of events; the check is what the last one answers.
struct Step {
  enum { kFailed, kLine, kOtherLine, kReplaced, kSucceeded } what;
  // Only kLine and kSucceeded steps check this; the other steps ignore it.
  bool answer = true;  // LineArrives: shown; Succeeded: clear the status line
};

TEST(PushErrorStatusTest, ASucceedingPushClearsOnlyAPushErrorStillOnShow) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the settled case the first error line is swallowed and resets the state, so the same line
  // sent again is shown; the later case shows that a fresh Failed clears the settled state.
  const Case cases[] = {
      {"shown, then a push is stored",
       {{Step::kFailed}, {Step::kLine}, {Step::kSucceeded, true}, {Step::kSucceeded, false}}},
      {"no push failed", {{Step::kLine}, {Step::kSucceeded, false}}},
      {"another line replaced it",
       {{Step::kFailed}, {Step::kLine}, {Step::kOtherLine}, {Step::kSucceeded, false}}},
      {"the interface replaced it",
       {{Step::kFailed}, {Step::kLine}, {Step::kReplaced}, {Step::kSucceeded, false}}},
      {"settled before its line arrived: the line is not shown",
       {{Step::kFailed}, {Step::kSucceeded, false}, {Step::kLine, false}, {Step::kLine, true}}},
      {"a new failure after a settled one is shown",
       {{Step::kFailed},
        {Step::kSucceeded, false},
        {Step::kFailed},
        {Step::kLine, true},
        {Step::kSucceeded, true}}},
  };
  for (const Case& c : cases) {
    PushErrorStatus status;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.what) {
        case Step::kFailed: status.Failed(kError); break;
        case Step::kLine:
          EXPECT_EQ(status.LineArrives(kErrorLine), step.answer) << c.name << ", step " << i;
          break;
        case Step::kOtherLine:
          // This line does not contain kError, so it is always shown, and it moves a shown error
          // back to kNone.
          EXPECT_TRUE(status.LineArrives("2026/12/17 08:15:56 Error: discovery failed"));
          break;
        case Step::kReplaced: status.Replaced(); break;
        case Step::kSucceeded:
          EXPECT_EQ(status.Succeeded(), step.answer) << c.name << ", step " << i;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::gui
