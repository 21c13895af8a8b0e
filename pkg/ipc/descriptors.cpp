/*
 * Probes the parent's two pipe ends, marks the open ones close-on-exec and packs the answers into
 * one atomic word, from which a later caller rebuilds the pair. Only the open flags are stored;
 * the descriptor numbers come from the constants again.
 */
#include "pkg/ipc/descriptors.h"

#include <fcntl.h>

#include <atomic>

#include "pkg/ipc/constants.h"

namespace tessaryn::ipcjob {
namespace {

// Bits of the process-wide note; written once in main before any thread.
constexpr unsigned kReadOpen = 1U;
constexpr unsigned kWriteOpen = 2U;
std::atomic<unsigned> startNote{0};

}  // namespace

InheritedDescriptor NoteDescriptor(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // F_GETFD fails on a number that is not open, so the failure is itself the answer.
  if (flags < 0) return InheritedDescriptor{.fd = fd, .open = false};
  if ((flags & FD_CLOEXEC) == 0) {
    // Cannot fail on a descriptor F_GETFD just accepted.
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return InheritedDescriptor{.fd = fd, .open = true};
}

InheritedDescriptors NoteInheritedDescriptors() {
  const InheritedDescriptors note{.read = NoteDescriptor(kParentReadFd), .write = NoteDescriptor(kParentWriteFd)};
  unsigned bits = 0;
  if (note.read.open) bits |= kReadOpen;
  if (note.write.open) bits |= kWriteOpen;
  // One store publishes both answers together: both ends open gives 3, only the write end gives 2.
  startNote.store(bits, std::memory_order_release);
  return note;
}

InheritedDescriptors InheritedDescriptorsAtStart() {
  const unsigned bits = startNote.load(std::memory_order_acquire);
  return InheritedDescriptors{.read = {.fd = kParentReadFd, .open = (bits & kReadOpen) != 0},
                              .write = {.fd = kParentWriteFd, .open = (bits & kWriteOpen) != 0}};
}

}  // namespace tessaryn::ipcjob
