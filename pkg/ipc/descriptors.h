// The start-time note of the descriptors the parent hands over (3 and 4).
//
// A parent that passed no pipes leaves 3 and 4 free, and the next file this
// process opens would take one of them; the note, taken before anything is
// opened, tells the link's creator whether the descriptors really came from
// the parent.
#pragma once

namespace tessaryn::ipcjob {

// Whether one descriptor was open when it was noted.
struct InheritedDescriptor {
  int fd = -1;
  bool open = false;
};

// The two pipe ends of the parent link: read end first.
struct InheritedDescriptors {
  InheritedDescriptor read;
  InheritedDescriptor write;
};

// Records whether `fd` is open (fcntl F_GETFD) and, when it is, marks it
// close-on-exec so no child process holds it open.
[[nodiscard]] InheritedDescriptor NoteDescriptor(int fd);

// Notes descriptors 3 and 4 and keeps the note for NewEventHandlerDaemonJob.
// Called once, first thing in main, before any file is opened or any thread
// or child is started.
InheritedDescriptors NoteInheritedDescriptors();

// The note taken by NoteInheritedDescriptors; both descriptors count as not
// open when no note was taken.
[[nodiscard]] InheritedDescriptors InheritedDescriptorsAtStart();

}  // namespace tessaryn::ipcjob
