/*
 * Checks NoteDescriptor on real pipes: an open descriptor is reported open and gains
 * close-on-exec, a closed one is reported with its number and stays closed.
 */
#include "pkg/ipc/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

namespace tessaryn::ipcjob {
namespace {

// Needs an open descriptor: the -1 for a closed one has every bit set and would read as true.
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(NoteDescriptorTest, OpenDescriptorIsMarkedCloseOnExec) {
  std::array<int, 2> fds{};
  // Made without O_CLOEXEC, as an inherited pipe end arrives.
  ASSERT_EQ(::pipe(fds.data()), 0);
  for (const int fd : fds) {
    SCOPED_TRACE(fd);
    ASSERT_FALSE(CloseOnExec(fd));
    const InheritedDescriptor note = NoteDescriptor(fd);
    EXPECT_EQ(note.fd, fd);
    EXPECT_TRUE(note.open);
    EXPECT_TRUE(CloseOnExec(fd));
    // Noting again changes nothing.
    EXPECT_TRUE(NoteDescriptor(fd).open);
    EXPECT_TRUE(CloseOnExec(fd));
    ::close(fd);
  }
}

TEST(NoteDescriptorTest, ClosedDescriptorIsNotOpen) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  // New descriptors take the lowest free number, so one from 100 up is unlikely to be reused
  // between its close and the note.
  const int fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(fd, 100);
  for (const int f : {fds[0], fds[1], fd}) ::close(f);
  const InheritedDescriptor note = NoteDescriptor(fd);
  EXPECT_EQ(note.fd, fd);
  EXPECT_FALSE(note.open);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "noting must not open anything";
}

}  // namespace
}  // namespace tessaryn::ipcjob
