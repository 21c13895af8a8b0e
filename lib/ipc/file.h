// The owned files of the parent link: the pipe ends a channel reads and
// writes.
#pragma once

#include <string>
#include <utility>

#include "lib/fd/fd.h"

namespace tessaryn::ipc {

// An owned open file: its descriptor, closed on destruction, and the name its
// errors show. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  [[nodiscard]] int Fd() const { return fd_.Get(); }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] bool Valid() const { return fd_.Valid(); }
  // Closes now; the descriptor is released even when close reports an error.
  void Close() { fd_.Reset(); }

 private:
  fd::UniqueFd fd_;
  std::string name_;
};

}  // namespace tessaryn::ipc
