#include "widgets/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "terminal/memory_screen.h"
#include "widgets/flex.h"
#include "widgets/input_field.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;
using namespace std::chrono_literals;

// An application on an in-memory screen, its loop on a thread of its own.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto screen = std::make_unique<MemoryScreen>(terminal::Size{40, 10});
    screen_ = screen.get();
    app_ = std::make_unique<Application>(std::move(screen));
    app_->SetRoot(std::make_shared<Flex>(), true);
  }
  void Start() {
    loop_ = std::thread([this] { status_ = app_->Run(); });
  }
  void TearDown() override {
    app_->Stop();
    if (loop_.joinable()) loop_.join();
  }
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  MemoryScreen* screen_ = nullptr;
  std::unique_ptr<Application> app_;
  std::thread loop_;
  Status status_;
};

TEST_F(LoopFixture, UpdatesFromSeveralThreadsRunInOrderAndSendersWaitForTheRedraw) {
  Start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::pair<int, int>> ran;  // touched only by the loop
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        bool done = false;
        int shows_at_run = 0;
        const bool ok = app_->QueueUpdateDraw([&, t, i] {
          ran.emplace_back(t, i);
          done = true;
          shows_at_run = screen_->show_count();
        });
        // Back from the call: the update ran and a redraw followed it.
        if (!ok || !done) failures++;
        bool redrawn = false;
        app_->QueueUpdate([&] { redrawn = screen_->show_count() > shows_at_run; });
        if (!redrawn) failures++;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  app_->Stop();
  loop_.join();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : ran) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST_F(LoopFixture, QueueHoldsOneHundredAndSendersWaitForRoom) {
  // Before Run() nothing is taken out of the queue.
  constexpr int kSenders = Application::kUpdateQueueCapacity + 10;
  std::atomic<int> ran{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  senders.reserve(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      if (app_->QueueUpdate([&] { ran++; })) returned++;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return app_->QueuedUpdates() == Application::kUpdateQueueCapacity; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app_->QueuedUpdates(), Application::kUpdateQueueCapacity);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(returned.load(), 0);
  Start();
  for (auto& s : senders) s.join();
  EXPECT_EQ(ran.load(), kSenders);
  EXPECT_EQ(returned.load(), kSenders);
}

TEST_F(LoopFixture, NothingRunsAfterStop) {
  Start();
  std::atomic<bool> second_ran{false};
  std::atomic<bool> second_result{true};
  std::thread second;
  // The first update waits until the second is queued behind it, then stops
  // the loop: the second must never run, and its sender must come back.
  app_->QueueUpdate([&] {
    second = std::thread([&] { second_result = app_->QueueUpdateDraw([&] { second_ran = true; }); });
    WaitFor([&] { return app_->QueuedUpdates() == 1; });
    app_->Stop();
  });
  second.join();
  loop_.join();
  EXPECT_FALSE(second_ran.load());
  EXPECT_FALSE(second_result.load());
  EXPECT_TRUE(status_.ok());
  bool late_ran = false;
  EXPECT_FALSE(app_->QueueUpdateDraw([&] { late_ran = true; }));
  EXPECT_FALSE(late_ran);
}

TEST_F(LoopFixture, CtrlCStopsTheLoopBeforeAnyCapture) {
  auto field = std::make_shared<InputField>();
  std::vector<std::string> seen;
  auto root = std::make_shared<Flex>();
  root->AddItem(field, 0, 1, true);
  root->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    seen.push_back(terminal::KeyName(k));
    return k;
  });
  app_->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    seen.push_back("app:" + terminal::KeyName(k));
    return k;
  });
  app_->SetRoot(root, true);
  app_->SetFocus(root.get());
  screen_->InjectKey(KeyEvent::Char('a'));
  screen_->InjectKey(KeyEvent::Named(Key::kCtrlC, terminal::kModCtrl));
  screen_->InjectKey(KeyEvent::Char('b'));
  Start();
  loop_.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"app:Rune[a]", "Rune[a]"}));
  EXPECT_EQ(field->text(), "a");
}

TEST(ApplicationTest, FocusReportsSetTheStateAndReachNoWidget) {
  Application app(std::make_unique<MemoryScreen>(terminal::Size{20, 2}));
  auto field = std::make_shared<InputField>();
  std::vector<std::string> seen;
  field->SetInputCapture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    seen.push_back(terminal::KeyName(k));
    return k;
  });
  app.SetRoot(field, true);
  app.SetFocus(field.get());
  EXPECT_TRUE(app.TerminalHasFocus());  // until the terminal says otherwise
  app.HandleKey(KeyEvent::Named(Key::kFocusOut));
  EXPECT_FALSE(app.TerminalHasFocus());
  app.HandleKey(KeyEvent::Char('x'));
  app.HandleKey(KeyEvent::Named(Key::kFocusIn));
  EXPECT_TRUE(app.TerminalHasFocus());
  EXPECT_EQ(seen, (std::vector<std::string>{"Rune[x]"}));
  EXPECT_EQ(field->text(), "x");
}

TEST_F(LoopFixture, ResizeRelaysTheRootOut) {
  auto root = std::make_shared<Flex>();
  app_->SetRoot(root, true);
  Start();
  screen_->InjectResize(terminal::Size{60, 20});
  Rect rect;
  ASSERT_TRUE(WaitFor([&] {
    app_->QueueUpdate([&] { rect = root->rect(); });
    return rect.width == 60;
  }));
  EXPECT_EQ(rect, (Rect{0, 0, 60, 20}));
}

TEST(ApplicationTest, InitFailureIsReturnedAndReleasesSenders) {
  auto screen = std::make_unique<MemoryScreen>();
  screen->FailInit("terminal not usable");
  Application app(std::move(screen));
  std::atomic<bool> result{true};
  std::thread sender([&] { result = app.QueueUpdate([] {}); });
  while (app.QueuedUpdates() == 0) std::this_thread::sleep_for(1ms);
  const Status s = app.Run();
  sender.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "terminal not usable");
  EXPECT_FALSE(result.load());
}

TEST_F(LoopFixture, UpdateQueuedFromTheLoopTaskRunsAtOnce) {
  Start();
  bool inner_ran = false;
  bool inner_result = false;
  ASSERT_TRUE(
      app_->QueueUpdate([&] { inner_result = app_->QueueUpdateDraw([&] { inner_ran = true; }); }));
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(inner_result);
}

// The loop sleeps with no key or update coming; a timer must still wake it,
// in order of due time, and a cancelled one (also one cancelled by an earlier
// timer due at the same moment) must never run.
TEST_F(LoopFixture, TimersWakeTheIdleLoopInOrderAndCancelledOnesNeverRun) {
  std::vector<int> ran;  // touched only by the loop
  std::atomic<bool> done{false};
  const Application::TimerId dropped = app_->AddTimer(10ms, [&] { ran.push_back(-1); });
  app_->CancelTimer(dropped);
  app_->AddTimer(60ms, [&] {
    ran.push_back(3);
    done = true;
  });
  app_->AddTimer(20ms, [&] { ran.push_back(1); });
  Application::TimerId second = 0;
  app_->AddTimer(30ms, [&] {
    ran.push_back(2);
    app_->CancelTimer(second);
  });
  second = app_->AddTimer(30ms, [&] { ran.push_back(-2); });
  const int shows_before = screen_->show_count();
  Start();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  bool checked = false;
  ASSERT_TRUE(app_->QueueUpdate([&] {
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // The first frame, and one at least after the timers.
    EXPECT_GE(screen_->show_count(), shows_before + 2);
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace ruvo::widgets
