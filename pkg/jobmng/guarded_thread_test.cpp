#include "pkg/jobmng/guarded_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/jobmng/testing/threadtest.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::jobmng {
namespace {

using log::Level;
using testing::MarkThread;
using testing::RunningMarkedThreads;

// Generous bound for waits on events; never a measure of speed.
constexpr auto kEventWait = std::chrono::seconds(60);

// Messages of the captured lines, in log order.
std::vector<std::string> Messages(const log::testing::CaptureLogger& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.Lines()) out.push_back(l.message);
  return out;
}

TEST(GuardedThread, LogsLikeAGuardedTaskAndEndsLast) {
  struct Case {
    const char* label;
    std::string name;
    std::function<void()> body;
    std::vector<std::string> want;  // the lines, in order
  };
  const Case cases[] = {
      {"normal return", "TASK_A", [] {}, {"TASK_A started", "TASK_A stopped"}},
      {"std::exception",
       "TASK_B",
       [] { throw std::runtime_error("boom"); },
       {"TASK_B started", "TASK_B stopped", "boom"}},
      {"thrown error value",
       "TASK_C",
       [] { throw errs::Error::New("inner").Wrap("outer"); },
       {"TASK_C started", "TASK_C stopped", "outer: inner"}},
      {"failure without an error", "TASK_D", [] { throw 42; }, {"TASK_D started", "TASK_D stopped"}},
      {"no name", "", [] { throw std::logic_error("quiet"); }, {"quiet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::testing::ScopedLogCapture cap;
    std::atomic<int> ends{0};
    std::atomic<std::size_t> linesAtEnd{0};
    std::array<char, 16> threadName{};
    auto thread = GuardedThread::Start(
        c.name, "test-guarded",
        [&c, &threadName](std::stop_token) {
          MarkThread();
          (void)::pthread_getname_np(::pthread_self(), threadName.data(), threadName.size());
          c.body();
        },
        [&] {
          linesAtEnd = cap->Lines().size();
          ends.fetch_add(1);
        });
    ASSERT_TRUE(thread.has_value());
    (*thread)->Join();
    EXPECT_TRUE((*thread)->Ended());
    EXPECT_EQ(RunningMarkedThreads(), 0);
    EXPECT_EQ(Messages(*cap), c.want);
    EXPECT_STREQ(threadName.data(), "test-guarded");
    // The end step comes after every line of the task.
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(linesAtEnd.load(), c.want.size());
    for (const auto& l : cap->Lines()) EXPECT_EQ(l.module, "GO_ROUTINE");
  }
}

TEST(GuardedThread, DestructionStopsTheBodyAndJoins) {
  log::testing::ScopedLogCapture cap;
  std::atomic<bool> sawStop{false};
  {
    auto thread = GuardedThread::Start("WAITER", "test-guarded", [&](std::stop_token stop) {
      MarkThread();
      sync::Mutex mu;
      std::condition_variable_any cv;
      sync::MutexLock lock(mu);
      cv.wait_for(lock, stop, kEventWait, [] { return false; });
      sawStop = stop.stop_requested();
    });
    ASSERT_TRUE(thread.has_value());
    EXPECT_FALSE((*thread)->IsCurrentThread());
  }
  EXPECT_TRUE(sawStop.load());
  EXPECT_EQ(RunningMarkedThreads(), 0);
  EXPECT_TRUE(cap->Has(Level::kInfo, "WAITER stopped"));
}

// The thread knows itself: a join from inside returns at once, while joins
// from several other threads each return only after its end.
TEST(GuardedThread, JoinFromItselfReturnsJoinsFromOthersWait) {
  log::testing::ScopedLogCapture cap;
  sync::Mutex mu;
  std::condition_variable_any cv;
  // Locals cannot carry the annotation.
  GuardedThread* self = nullptr;  // guarded by mu
  bool release = false;           // guarded by mu
  std::atomic<bool> isSelf{false};
  std::atomic<bool> selfJoinReturned{false};

  auto thread = GuardedThread::Start("", "test-guarded", [&](std::stop_token) {
    MarkThread();
    sync::MutexLock lock(mu);
    cv.wait_for(lock, kEventWait, [&]() REQUIRES(mu) { return self != nullptr && release; });
    isSelf = self->IsCurrentThread();
    self->Join();
    selfJoinReturned = true;
  });
  ASSERT_TRUE(thread.has_value());
  std::atomic<int> joinedEarly{0};
  {
    std::vector<std::jthread> joiners;
    for (int i = 0; i < 3; ++i) {
      joiners.emplace_back([&] {
        (*thread)->Join();
        if (RunningMarkedThreads() != 0 || !selfJoinReturned.load()) joinedEarly.fetch_add(1);
      });
    }
    {
      sync::MutexLock lock(mu);
      self = thread->get();
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_TRUE(isSelf.load());
  EXPECT_TRUE(selfJoinReturned.load());
  EXPECT_EQ(joinedEarly.load(), 0);
  EXPECT_FALSE((*thread)->IsCurrentThread());
}

// The system hands an ended thread's id to the threads made after it (at
// once, as a rule): none of them is taken for the ended one.
TEST(GuardedThread, AnEndedThreadIsNotTheCurrentOneOfLaterThreads) {
  std::thread::id ranOn;
  auto thread =
      GuardedThread::Start("", "test-guarded", [&ranOn](std::stop_token) { ranOn = std::this_thread::get_id(); });
  ASSERT_TRUE(thread.has_value());
  (*thread)->Join();
  int reused = 0;
  for (int i = 0; i < 8; ++i) {
    std::jthread([&] {
      reused += std::this_thread::get_id() == ranOn ? 1 : 0;
      EXPECT_FALSE((*thread)->IsCurrentThread());
    }).join();
  }
  RecordProperty("reused_ids", reused);
}

}  // namespace
}  // namespace tessaryn::jobmng
