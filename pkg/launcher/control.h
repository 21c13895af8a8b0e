// The pipe between the agent and its launcher, and what the launcher puts
// on each pass's channel.
//
// Control: a sequenced-packet socket pair made by Launcher::Start. The
// agent's one request is kSpawnRequest, one byte carrying two descriptors
// (SCM_RIGHTS): the pass's end of its channel and the write end of its
// standard error pipe. The launcher never answers on the control socket:
// a pass that cannot be started gets an ended frame on its channel.
//
// Channel: a stream socket pair, frames (lib/wire/wire.h) both ways; its
// messages are the pass's (pkg/device_token/pass_input.h), except the last
// one, the launcher's kEndedFrame.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace tessaryn::launcher {

// The control socket's descriptor in the launcher.
inline constexpr int kControlFd = 3;
// The channel's descriptor in a pass process.
inline constexpr int kChannelFd = 3;
// The request byte, and the descriptors it carries.
inline constexpr char kSpawnRequest = 'S';
inline constexpr std::size_t kSpawnDescriptors = 2;
// The kind of the last frame on a channel, written by the launcher once the
// pass process has ended (payload: "exited with status N", "was killed by
// signal N (name)") or could not be started (payload: why).
inline constexpr char kEndedFrame = 'X';

// One request on the control socket: a byte, with room for its descriptors.
struct ControlMessage {
  explicit ControlMessage(char b) : byte(b) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  ControlMessage(const ControlMessage&) = delete;
  ControlMessage& operator=(const ControlMessage&) = delete;

  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(kSpawnDescriptors * sizeof(int))] = {};
  msghdr msg{};
};

}  // namespace tessaryn::launcher
