/*
 * Makes the pipe for the host facts and reads the child's messages from it on a separate thread.
 * The reader loop waits on two descriptors, the pipe and an eventfd that `abandon` writes to, and
 * gives up on end of stream, an error, a broken stream, the deadline or an abandon. In each of
 * these cases the future then yields the last whole message, or empty facts if none came.
 */
#include "pkg/helper/hostinfo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "lib/sync/thread_name.h"
#include "pkg/helper/facts_pipe.h"

namespace tessaryn::helper {

HostFactsPipe MakeHostFactsPipe(std::chrono::seconds timeLimit) {
  HostFactsPipe made;
  // Set first, so the limit counts from here even if the child starts later, and is there even
  // when no pipe could be made.
  made.reader.deadline = std::chrono::steady_clock::now() + timeLimit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return made;
  auto readEnd = fd::MoveHigh(fd::UniqueFd(fds[0]));
  auto writeEnd = fd::MoveHigh(fd::UniqueFd(fds[1]));
  if (!readEnd || !writeEnd) return made;
  made.reader.facts = std::move(*readEnd);
  made.writeEnd = std::move(*writeEnd);
  return made;
}

PendingHostFacts ReadHostFactsFromChild(HostFactsChild child) {
  PendingHostFacts pending;
  // Never closed while either side may use it: shared by the reader and
  // every copy of `abandon`.
  auto wake = std::make_shared<fd::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->Valid()) {
    if (auto high = fd::MoveHigh(std::move(*wake))) *wake = std::move(*high);
  }
  pending.abandon = [wake] {
    if (!wake->Valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake->Get(), &one, sizeof one);
  };

  auto read = [wake, facts = std::move(child.facts), deadline = child.deadline]() mutable -> HostFacts {
    sync::NameThisThread("hwd-facts-read");
    HostFactsDecoder decoder;
    while (facts.Valid()) {
      // Rounded up: with 0.4 ms left the poll waits 1 ms, while rounding down would give 0 and end
      // the loop before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The eventfd is never read, so once written it stays readable: an abandon before the first
      // poll still counts.
      pollfd fds[2] = {{facts.Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}};
      const int n = ::poll(fds, wake->Valid() ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
      if (n == 0) continue;
      char buf[4096];
      auto got = fd::ReadSome(facts.Get(), buf, sizeof buf);
      if (!got || *got == 0 || !decoder.Feed(std::string_view(buf, *got))) break;
    }
    facts.Reset();
    return decoder.Latest().value_or(HostFacts{});
  };
  try {
    // Dropping the last copy of this future waits for the thread to end, which can take until the
    // deadline unless `abandon` is called.
    pending.facts = std::async(std::launch::async, std::move(read)).share();
  } catch (const std::system_error&) {
    // No thread to wait with: the facts stay empty rather than hold the start.
    std::promise<HostFacts> none;
    none.set_value({});
    pending.facts = none.get_future().share();
  }
  return pending;
}

}  // namespace tessaryn::helper
