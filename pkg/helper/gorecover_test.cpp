/*
 * Runs guarded tasks on real threads and checks the captured log lines, their order and what the
 * callback receives. Each test lets the task body own a shared Finished and then gives up its own
 * reference, so the promise is fulfilled when the thread drops the body, its last step. The tests
 * wait for that before they look at results, since the callback may write to their locals from the
 * other thread.
 */
#include "pkg/helper/gorecover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::helper {
namespace {

using log::Level;

// Set when the task's thread drops its body, which it does after the stopped
// line and the callback.
struct Finished {
  std::promise<void> done;
  ~Finished() { done.set_value(); }
};

// Index of the first line with this level and message, or -1.
int IndexOf(const std::vector<log::testing::CapturedLine>& lines, Level level, const std::string& message) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].level == level && lines[i].message == message) return static_cast<int>(i);
  }
  return -1;
}

int CountAtLevel(const std::vector<log::testing::CapturedLine>& lines, Level level) {
  int n = 0;
  for (const auto& l : lines) n += l.level == level ? 1 : 0;
  return n;
}

TEST(GoWithRecover, LogsStartStopAndFailure) {
  struct Case {
    const char* label;
    std::string name;
    std::function<void()> body;
    const char* errorText;  // nullptr: no error line
    bool callbackCalled;
  };
  // TASK_D throws an int, which carries no text: no error line is logged, yet the callback still
  // gets the failure. The wrapped error is logged with its outer text first.
  const Case cases[] = {
      {"normal return", "TASK_A", [] {}, nullptr, false},
      {"std::exception", "TASK_B", [] { throw std::runtime_error("boom"); }, "boom", true},
      {"thrown error value", "TASK_C", [] { throw errs::Error::New("inner").Wrap("outer"); }, "outer: inner", true},
      {"failure without an error", "TASK_D", [] { throw 42; }, nullptr, true},
      {"no name", "", [] { throw std::logic_error("quiet"); }, "quiet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::testing::ScopedLogCapture cap;
    auto finished = std::make_shared<Finished>();
    auto done = finished->done.get_future();
    std::exception_ptr seen;
    bool called = false;
    bool errorLoggedFirst = false;
    // The thread's copy of the body holds the last reference.
    GoWithRecover([body = c.body, finished] { body(); }, c.name,
                  [&](std::exception_ptr e) {
                    called = true;
                    seen = e;
                    // The error line comes before the callback.
                    errorLoggedFirst = c.errorText == nullptr || cap->Has(Level::kError, c.errorText);
                  });
    // Without this the test's own reference would keep Finished alive, and the wait below would
    // run out after 30 s.
    finished.reset();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    const auto lines = cap->Lines();
    const int started = IndexOf(lines, Level::kInfo, c.name + " started");
    const int stopped = IndexOf(lines, Level::kInfo, c.name + " stopped");
    // An unnamed task logs no start and stop lines, but its failure is still logged.
    if (c.name.empty()) {
      EXPECT_EQ(CountAtLevel(lines, Level::kInfo), 0);
    } else {
      ASSERT_GE(started, 0);
      ASSERT_GT(stopped, started);
      EXPECT_EQ(lines[static_cast<std::size_t>(stopped)].module, "GO_ROUTINE");
    }
    if (c.errorText != nullptr) {
      const int error = IndexOf(lines, Level::kError, c.errorText);
      ASSERT_GE(error, 0);
      // The failure is handled after the stopped line, so the order is started, stopped, error.
      EXPECT_GT(error, stopped);
      EXPECT_EQ(lines[static_cast<std::size_t>(error)].module, "GO_ROUTINE");
    }
    EXPECT_EQ(CountAtLevel(lines, Level::kError), c.errorText != nullptr ? 1 : 0);
    EXPECT_EQ(called, c.callbackCalled);
    EXPECT_EQ(seen != nullptr, c.callbackCalled);
    // Set only inside the callback, so it stays false when the callback did not run; where no
    // error text is expected, the call alone makes it true.
    EXPECT_EQ(errorLoggedFirst, c.callbackCalled);
  }
}

TEST(GoWithRecover, CallbackGetsTheFailure) {
  log::testing::ScopedLogCapture cap;
  auto finished = std::make_shared<Finished>();
  auto done = finished->done.get_future();
  std::exception_ptr got;
  GoWithRecover([finished] { throw std::out_of_range("index 9"); }, "", [&got](std::exception_ptr e) { got = e; });
  finished.reset();
  // Look at the failure only once the task has let go of its own copy.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The exception_ptr keeps the exception alive after the task's thread is done with it.
  // Rethrowing gives back the original type, so the out_of_range handler must match.
  ASSERT_TRUE(got != nullptr);
  try {
    std::rethrow_exception(got);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 9");
  } catch (...) {
    ADD_FAILURE() << "wrong failure type";
  }
}

// The callback runs on the task's thread, where an exception that got out would end the process.
// Recover catches it and logs its text, so two error lines are expected, one for each failure.
TEST(GoWithRecover, FailingCallbackIsContained) {
  log::testing::ScopedLogCapture cap;
  auto finished = std::make_shared<Finished>();
  auto done = finished->done.get_future();
  GoWithRecover([finished] { throw std::runtime_error("first"); }, "TASK_E",
                [](std::exception_ptr) { throw std::runtime_error("from callback"); });
  finished.reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cap->Has(Level::kError, "first"));
  EXPECT_TRUE(cap->Has(Level::kError, "from callback"));
}

}  // namespace
}  // namespace tessaryn::helper
