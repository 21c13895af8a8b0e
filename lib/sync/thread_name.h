// Names of our threads, as ps, top and /proc/<pid>/task/<tid>/comm show them.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace tessaryn::sync {

// The longest name the kernel keeps for a thread (without the final NUL).
inline constexpr std::size_t kMaxThreadName = 15;

// A thread's name, a literal checked at compile time: a longer one would be
// refused by the kernel and leave the thread under its creator's name.
class ThreadName {
 public:
  template <std::size_t N>
  consteval ThreadName(const char (&name)[N]) : name_(name) {
    static_assert(N >= 2 && N - 1 <= kMaxThreadName, "a thread name has 1 to 15 characters");
  }

  [[nodiscard]] constexpr const char* CStr() const { return name_; }

 private:
  const char* name_;
};

// Names the calling thread. Called first thing on every thread we start, so
// that a thread is never seen under its creator's name once it runs its own
// work.
inline void NameThisThread(ThreadName name) { (void)::pthread_setname_np(::pthread_self(), name.CStr()); }

}  // namespace tessaryn::sync
