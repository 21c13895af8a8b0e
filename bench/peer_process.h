// A shield test peer in a child process, for benchmarks that measure this
// process alone (its CPU time, its threads' context switches).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/bridge/shield/testing/testpeer.h"

namespace tessaryn::bench {

struct PeerProcess {
  pid_t pid = -1;
  int lifeline = -1;  // closing it ends the peer
  int port = 0;
};

// Forks the peer on 127.0.0.1 (any free port); call while this process is
// still single-threaded. Exits the benchmark, naming `who`, when it fails.
inline PeerProcess StartPeerProcess(const char* who) {
  int portPipe[2];
  int life[2];
  if (pipe2(portPipe, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(portPipe[0]);
    close(life[1]);
    auto peer = shield::testing::TestPeer::Start("127.0.0.1:0");
    const int port = peer ? (*peer)->Port() : 0;
    (void)!write(portPipe[1], &port, sizeof port);
    char c;
    while (read(life[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(portPipe[1]);
  close(life[0]);
  PeerProcess peer{pid, life[1], 0};
  ssize_t n;
  do {
    n = read(portPipe[0], &peer.port, sizeof peer.port);
  } while (n < 0 && errno == EINTR);
  close(portPipe[0]);
  if (n != sizeof peer.port || peer.port == 0) {
    std::fprintf(stderr, "%s: the shield peer did not start\n", who);
    std::exit(1);
  }
  return peer;
}

}  // namespace tessaryn::bench
