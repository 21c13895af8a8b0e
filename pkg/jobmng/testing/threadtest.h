// Test support: counts the threads a test marked that have wholly ended, to
// show that their owner joined them before it returned.
#pragma once

#include <atomic>

namespace tessaryn::jobmng::testing {

struct ThreadCounts {
  std::atomic<int> marked{0};
  std::atomic<int> ended{0};
};

inline ThreadCounts& Counts() {
  static ThreadCounts counts;
  return counts;
}

// Marks the calling thread, once however often it calls. The mark is a
// thread_local whose destructor runs as the thread ends, after everything
// else the thread runs and before a join of the thread returns. Never called
// on a test's main thread.
inline void MarkThread() {
  struct Mark {
    Mark() { Counts().marked.fetch_add(1); }
    ~Mark() { Counts().ended.fetch_add(1); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
  };
  thread_local Mark mark;
  (void)mark;
}

// Marked threads that have not ended yet.
[[nodiscard]] inline int RunningMarkedThreads() { return Counts().marked.load() - Counts().ended.load(); }

}  // namespace tessaryn::jobmng::testing
