// Stands where a pass process loads its pass module, broken one way
// (BROKEN_PASS_MODULE): the load itself crashes, hangs, or writes what no
// pass writes on the pass process's channel (descriptor 3).
#include <signal.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void Broken() {
#if BROKEN_PASS_MODULE == 1
  // A crash (a fault, not a signal sent), whatever handler a sanitizer
  // runtime installed.
  ::signal(SIGSEGV, SIG_DFL);
  *static_cast<volatile int*>(nullptr) = 1;
#elif BROKEN_PASS_MODULE == 2
  for (;;) ::pause();
#elif BROKEN_PASS_MODULE == 3
  static const char kGarbage[] = "\xff\xff\xff\x7fZ not a frame at all";
  (void)!::write(3, kGarbage, sizeof kGarbage - 1);
  for (;;) ::pause();
#endif
}

}  // namespace
