/* The kit's C frame header as a parent uses it, compiled as C99.
 *
 *   tessaryn_hwd_frame_test
 *       the codec: exact bytes, every decode state and error, the bounds
 *   tessaryn_hwd_frame_test AGENT PRIVATE_OPT_SH
 *       against the real agent in a private mount namespace: its start frame
 *       decoded, heartbeats it takes, a quit that ends it with status 1.
 *       Exit 77 (skipped) without private mount namespaces.
 */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tools/kit/parent/tessaryn_hwd_frame.h"

/* Raised by CHECK and read at the end: main turns it into the exit status, and RunAgent keeps its
   directory when it is not zero. */
static int failures = 0;

/* Reports and carries on, so one run shows several failures. The condition is evaluated once,
   which lets callers put a call with side effects such as seq++ in it. The do/while makes it a
   single statement, and at least a format string must follow the condition. */
#define CHECK(cond, ...)                                               \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: FAIL: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                    \
      fputc('\n', stderr);                                             \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* The start event as the agent writes it: event 2, sequence 1, JSON
 * {"Placeholder":0}; the three reserved bytes are written as 0 here. */
static const uint8_t kStartFrame[49] = {
    0x31, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, /* total 49, header 8, version 1 */
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* sequence 1 */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* reply sequence 0 */
    0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, /* JSON, event 2, no reply, reserved */
    '{',  '"',  'P',  'l',  'a',  'c',  'e',  'h',  'o', 'l', 'd', 'e', 'r', '"', ':', '0', '}'};

/* Compares with bytes written out by hand, so a mistake shared by encoder and decoder cannot
   cancel itself out. */
static void TestEncodeExactBytes(void) {
  uint8_t buf[64];
  size_t written = 0;
  int rc = thwd_encode(buf, sizeof buf, 1, THWD_DATA_TYPE_JSON, THWD_EVENT_CHILD_START, THWD_EMPTY_EVENT_DATA,
                       strlen(THWD_EMPTY_EVENT_DATA), &written);
  CHECK(rc == THWD_OK, "rc %d", rc);
  CHECK(written == sizeof kStartFrame, "written %zu", written);
  CHECK(memcmp(buf, kStartFrame, sizeof kStartFrame) == 0, "bytes differ from the agent's start frame");

  /* Every field little-endian, whatever the value. */
  {
    static const uint8_t data[1] = {0x7f};
    /* The size 33 is 0x21, the sequence number starts with its lowest byte 08, and event 0xbeef
       appears as ef be. */
    static const uint8_t want[33] = {0x21, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x08, 0x07, 0x06,
                                     0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x02, 0x00, 0xef, 0xbe, 0x00, 0x00, 0x00, 0x00, 0x7f};
    /* The capacity is exactly the frame's 32 + 1 bytes, the smallest that must be accepted. */
    rc = thwd_encode(buf, 33, 0x0102030405060708ull, THWD_DATA_TYPE_OPAQUE, 0xbeef, data, 1, &written);
    CHECK(rc == THWD_OK && written == 33, "rc %d written %zu", rc, written);
    CHECK(memcmp(buf, want, sizeof want) == 0, "one-byte frame: bytes differ");
  }
}

static void TestEncodeRefusals(void) {
  /* Far shorter than some sizes claimed below. That is fine because those rows are refused before
     the encoder reads the data. */
  static const char data[] = "{}";
  struct {
    const char* name;
    size_t cap;
    int useBuf;
    const void* data;
    size_t dataSize;
    int wantRc;
    size_t wantWritten;
  } cases[] = {
      {"buffer one byte short", 33, 1, data, 2, THWD_ERR_BUFFER, 34},
      {"no event data (the agent drops such a frame)", 64, 1, data, 0, THWD_ERR_DATA_SIZE, 0},
      {"event data above the bound", 64, 1, data, THWD_MAX_DATA_SIZE + 1, THWD_ERR_DATA_SIZE, 0},
      {"largest data, size asked with no buffer", 0, 0, data, THWD_MAX_DATA_SIZE, THWD_ERR_NULL, THWD_MAX_FRAME_SIZE},
      {"no data pointer", 64, 1, NULL, 2, THWD_ERR_NULL, 0},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint8_t buf[64];
    /* A value no row expects, so an encode that leaves written untouched is noticed. */
    size_t written = 12345;
    int rc;
    memset(buf, 0xaa, sizeof buf);
    rc = thwd_encode(cases[i].useBuf ? buf : NULL, cases[i].cap, 1, THWD_DATA_TYPE_JSON, 1, cases[i].data,
                     cases[i].dataSize, &written);
    CHECK(rc == cases[i].wantRc, "%s: rc %d, want %d", cases[i].name, rc, cases[i].wantRc);
    CHECK(written == cases[i].wantWritten, "%s: written %zu, want %zu", cases[i].name, written, cases[i].wantWritten);
    /* Bytes 0 and 33 are the first and last of the 34-byte frame that two bytes of data would
       make; both must still hold the fill. */
    CHECK(buf[0] == 0xaa && buf[33] == 0xaa, "%s: a refused encode wrote into the buffer", cases[i].name);
  }
}

/* A copy of the start frame with one little-endian field changed. */
static void Patched(uint8_t* out, size_t offset, uint64_t value, unsigned width) {
  /* Starting from a valid frame leaves the patched field as the only possible cause of an error. */
  memcpy(out, kStartFrame, sizeof kStartFrame);
  thwd_put_le(out + offset, value, width);
}

/* Walks the decoder through a growing buffer, then through one bad or borderline header field at a
   time. Errors must leave needed at 0, while a size at the bound is only a request for more bytes. */
static void TestDecodeStates(void) {
  struct {
    const char* name;
    size_t patchAt; /* 0: none */
    uint64_t patch;
    unsigned width;
    size_t len;
    int wantRc;
    size_t wantNeeded;
  } cases[] = {
      {"nothing yet", 0, 0, 0, 0, THWD_NEED_MORE, 8},
      {"part of the message header", 0, 0, 0, 7, THWD_NEED_MORE, 8},
      {"message header alone", 0, 0, 0, 8, THWD_NEED_MORE, 49},
      {"one byte short", 0, 0, 0, 48, THWD_NEED_MORE, 49},
      {"whole frame", 0, 0, 0, 49, THWD_OK, 49},
      {"header size 9", 4, 9, 2, 49, THWD_ERR_HEADER_SIZE, 0},
      {"version 2", 6, 2, 1, 49, THWD_ERR_VERSION, 0},
      {"total size below both headers", 0, 31, 4, 49, THWD_ERR_TOTAL_SIZE, 0},
      {"total size of both headers, no data", 0, 32, 4, 49, THWD_OK, 32},
      {"total size above the bound", 0, THWD_MAX_FRAME_SIZE + 1, 4, 49, THWD_ERR_TOTAL_SIZE, 0},
      {"total size at the bound", 0, THWD_MAX_FRAME_SIZE, 4, 49, THWD_NEED_MORE, THWD_MAX_FRAME_SIZE},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint8_t buf[sizeof kStartFrame];
    struct thwd_frame f;
    size_t needed = 999;
    int rc;
    /* The width decides whether a row is patched, not the offset: offset 0 is the total size
       field, which several rows change. */
    if (cases[i].width > 0) {
      Patched(buf, cases[i].patchAt, cases[i].patch, cases[i].width);
    } else {
      memcpy(buf, kStartFrame, sizeof buf);
    }
    /* The buffer always holds 49 bytes, so the short rows show that the decoder goes by the length
       it is told. */
    rc = thwd_decode(buf, cases[i].len, &f, &needed);
    CHECK(rc == cases[i].wantRc, "%s: rc %d, want %d", cases[i].name, rc, cases[i].wantRc);
    CHECK(needed == cases[i].wantNeeded, "%s: needed %zu, want %zu", cases[i].name, needed, cases[i].wantNeeded);
  }
}

static void TestDecodeFields(void) {
  /* Two frames back to back: the first decodes and says where the next begins. */
  uint8_t buf[2 * sizeof kStartFrame];
  struct thwd_frame f;
  size_t needed = 0;
  int rc;
  memcpy(buf, kStartFrame, sizeof kStartFrame);
  /* Patched copies the whole frame anew, so the second change is made with thwd_put_le; another
     Patched call would undo the sequence number. */
  Patched(buf + sizeof kStartFrame, 8, 0x0102030405060708ull, 8);
  thwd_put_le(buf + sizeof kStartFrame + 26, THWD_EVENT_CHILD_QUIT, 2);
  rc = thwd_decode(buf, sizeof buf, &f, &needed);
  CHECK(rc == THWD_OK && needed == 49, "first: rc %d needed %zu", rc, needed);
  CHECK(f.total_size == 49 && f.header_size == 8 && f.version == 1, "first: message header");
  CHECK(f.sequence_num == 1 && f.sequence_num_reply == 0 && f.data_type == THWD_DATA_TYPE_JSON &&
            f.event_type == THWD_EVENT_CHILD_START && f.reply_request == 0,
        "first: event header");
  /* The pointer comparison proves that data points into the buffer and is not a copy; 49 - 32
     leaves 17 bytes. */
  CHECK(f.data == buf + 32 && f.data_size == 17 && memcmp(f.data, THWD_EMPTY_EVENT_DATA, 17) == 0, "first: data");
  /* The arguments are worked out from the old needed, 49, before the call stores the second
     frame's size in it. */
  rc = thwd_decode(buf + needed, sizeof buf - needed, &f, &needed);
  CHECK(rc == THWD_OK && f.sequence_num == 0x0102030405060708ull && f.event_type == THWD_EVENT_CHILD_QUIT,
        "second: rc %d seq %llx event %u", rc, (unsigned long long)f.sequence_num, (unsigned)f.event_type);
}

/* ---- Against the real agent. ---- */

static double Now(void) {
  struct timespec ts;
  /* The monotonic clock keeps deadlines right when the wall clock is set; only differences between
     two readings mean anything. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Reads exactly n bytes from fd within `deadline` (Now()); 0 on success. */
static int ReadFull(int fd, uint8_t* buf, size_t n, double deadline) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p;
    ssize_t r;
    /* Worked out again on each pass, so interruptions and partial reads do not extend the
       deadline. Less than 1 ms rounds down to 0 and counts as expired. */
    int left = (int)((deadline - Now()) * 1000);
    if (left <= 0) return -1;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    /* A timeout or an interrupted poll goes back to the deadline check, which ends the loop. */
    if (poll(&p, 1, left) <= 0) continue;
    r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

/* Reads one frame the way the header says to: 8 bytes, then up to *needed. */
static int ReadFrame(int fd, uint8_t* buf, size_t cap, struct thwd_frame* f, double deadline) {
  size_t have = 0, needed = THWD_MESSAGE_HEADER_SIZE;
  for (;;) {
    int rc;
    /* The capacity is checked before reading, because a valid header may ask for far more than
       this fixed buffer holds. -1 covers that, a timeout and the end of the stream; the decoder's
       own errors have other values. */
    if (needed > cap || ReadFull(fd, buf + have, needed - have, deadline) != 0) return -1;
    have = needed;
    rc = thwd_decode(buf, have, f, &needed);
    if (rc == THWD_OK) return 0;
    if (rc != THWD_NEED_MORE) return rc;
  }
}

static int SendEvent(int fd, uint64_t seq, uint16_t event, const char* json) {
  /* Leaves 256 - 32 = 224 bytes for the JSON; longer text is refused by the encoder and gives -1. */
  uint8_t buf[256];
  size_t n = 0;
  if (thwd_encode(buf, sizeof buf, seq, THWD_DATA_TYPE_JSON, event, json, strlen(json), &n) != THWD_OK) return -1;
  /* One write is enough: POSIX makes pipe writes of up to 512 bytes or more atomic, so a frame
     this small is not split. */
  return write(fd, buf, n) == (ssize_t)n ? 0 : -1;
}

static int FileHas(const char* path, const char* text) {
  /* Static to keep 64 KiB off the stack. Only the first 65535 bytes of the file are searched. */
  static char content[1 << 16];
  size_t n;
  FILE* f = fopen(path, "r");
  /* A file that does not exist yet counts as not having the text, so a caller can poll for a log
     before it is created. */
  if (f == NULL) return 0;
  n = fread(content, 1, sizeof content - 1, f);
  fclose(f);
  content[n] = '\0';
  return strstr(content, text) != NULL;
}

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  /* A non-zero result stops the nftw walk. remove deletes a directory only when it is empty, so
     the walk must visit contents first (FTW_DEPTH). */
  return remove(path);
}

/* Runs PRIVATE_OPT_SH ROOT PROGRAM with the agent's pipes on 3 and 4 (or
 * none when toAgent is NULL); returns the child's process id. */
static pid_t Spawn(const char* wrapper, const char* root, const char* program, const int* toAgent, const int* fromAgent,
                   const char* outPath) {
  pid_t pid = fork();
  /* The parent returns here, also with -1 when fork fails; everything below runs in the child. */
  if (pid != 0) return pid;
  {
    int out = open(outPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    /* The child reports through its exit status: 126 when its descriptors cannot be set up, 127
       when the shell cannot be started. */
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (toAgent != NULL) {
      /* Lifted first, so no dup2 clobbers the other end; dup2 clears close-on-exec. */
      int rd = fcntl(toAgent[0], F_DUPFD_CLOEXEC, 10);
      int wr = fcntl(fromAgent[1], F_DUPFD_CLOEXEC, 10);
      if (rd < 0 || wr < 0 || dup2(rd, 3) < 0 || dup2(wr, 4) < 0) _exit(126);
    }
    execl("/bin/sh", "sh", wrapper, root, program, (char*)NULL);
    _exit(127);
  }
}

static void Pause(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  /* nanosleep stores the time left in ts, so after a signal the loop sleeps only the remainder. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* A pipe whose both ends are close-on-exec. */
static int Pipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  /* Without this the started program would inherit the parent's ends too, and a pipe does not
     report its end while a copy of the write end is open. */
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) return -1;
  return 0;
}

/* Returns the exit status, 128 plus the signal number for a killed child (SIGKILL gives 137), -1
   when waitpid fails, or -2 at the deadline. */
static int WaitStatus(pid_t pid, double deadline) {
  int ws = 0;
  while (Now() < deadline) {
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (r < 0 && errno != EINTR) return -1;
    Pause(20);
  }
  /* A child that overstays is killed and then reaped, so neither a process nor a zombie is left
     behind. */
  kill(pid, SIGKILL);
  waitpid(pid, &ws, 0);
  return -2;
}

/* Builds a scratch /opt tree, probes the wrapper with a harmless command, then follows one agent
   from start frame through heartbeats to quit. Check failures are only counted here; main reports
   them. */
static int RunAgent(const char* agent, const char* wrapper) {
  char root[] = "/tmp/thwd-frame-XXXXXX";
  char path[512], log[512], out[512];
  int toAgent[2], fromAgent[2];
  uint8_t buf[4096];
  struct thwd_frame f;
  pid_t pid;
  int status;
  uint64_t seq = 1;
  double deadline;

  if (mkdtemp(root) == NULL) return 1;
  /* mkdtemp creates the directory for its owner alone; this lets other users pass through it. */
  chmod(root, 0755);
  snprintf(path, sizeof path, "%s/opt", root);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/opt/Tessaryn", root);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/opt/Tessaryn/logs", root);
  mkdir(path, 0755);
  snprintf(log, sizeof log, "%s/opt/Tessaryn/logs/hwd.log", root);
  snprintf(out, sizeof out, "%s/agent.out", root);

  /* Can this machine give the agent a private /opt at all? */
  pid = Spawn(wrapper, root, "true", NULL, NULL, out);
  status = WaitStatus(pid, Now() + 30);
  if (status == 77) {
    printf("SKIP: no private mount namespaces here\n");
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 77;
  }
  CHECK(status == 0, "private_opt.sh true: status %d", status);

  if (Pipe(toAgent) != 0 || Pipe(fromAgent) != 0) return 1;
  /* Writing to an agent that has already ended then fails with EPIPE, which a CHECK can report,
     instead of killing the test. */
  signal(SIGPIPE, SIG_IGN);
  pid = Spawn(wrapper, root, agent, toAgent, fromAgent, out);
  /* Drops the agent's ends from this process, so that the agent's exit shows up as the end of the
     stream in ReadFrame. */
  close(toAgent[0]);
  close(fromAgent[1]);
  /* One limit of 30 s for the start frame and the heartbeats together; the quit gets its own. */
  deadline = Now() + 30;

  /* The agent speaks first. */
  status = ReadFrame(fromAgent[0], buf, sizeof buf, &f, deadline);
  CHECK(status == 0, "no start frame (%d); agent output in %s", status, out);
  if (status == 0) {
    CHECK(f.event_type == THWD_EVENT_CHILD_START && f.sequence_num == 1 && f.data_type == THWD_DATA_TYPE_JSON &&
              f.data_size == strlen(THWD_EMPTY_EVENT_DATA) && memcmp(f.data, THWD_EMPTY_EVENT_DATA, f.data_size) == 0,
          "start frame: event %u seq %llu type %u", (unsigned)f.event_type, (unsigned long long)f.sequence_num,
          (unsigned)f.data_type);
  }

  /* Debug lines on (SIGUSR1 is held until the agent handles it), then
   * heartbeats until the agent logs taking one. */
  kill(pid, SIGUSR1);
  /* Sent repeatedly because a heartbeat taken before debug logging is on may leave no line to
     find. */
  while (!FileHas(log, "receive heartbeat from parent process") && Now() < deadline) {
    CHECK(SendEvent(toAgent[1], seq++, THWD_EVENT_HEARTBEAT, THWD_EMPTY_EVENT_DATA) == 0, "send heartbeat");
    Pause(100);
  }
  CHECK(FileHas(log, "receive heartbeat from parent process"), "the agent logged no heartbeat from its parent");

  /* Quit: the agent ends with status 1 and answers nothing. */
  CHECK(SendEvent(toAgent[1], seq++, THWD_EVENT_PARENT_QUIT, THWD_EMPTY_EVENT_DATA) == 0, "send quit");
  status = WaitStatus(pid, Now() + 30);
  /* Status 1 alone is accepted, so a crash (128 or more) or a forced kill (-2) fails the check. */
  CHECK(status == 1, "exit status %d after quit, want 1", status);
  CHECK(FileHas(log, "receive quit notification from parent process"), "no quit line in %s", log);

  /* Closed only after the agent has ended, so its exit is due to the quit event and not to a
     closed pipe. */
  close(toAgent[1]);
  close(fromAgent[0]);
  /* After a failure the directory stays, since the messages point to the log and output in it. */
  if (failures == 0) nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3) {
    /* 77 is passed straight on as the skip status, without a PASS line. */
    if (RunAgent(argv[1], argv[2]) == 77) return 77;
  } else {
    TestEncodeExactBytes();
    TestEncodeRefusals();
    TestDecodeStates();
    TestDecodeFields();
  }
  if (failures > 0) {
    fprintf(stderr, "%d failure(s)\n", failures);
    return 1;
  }
  printf("PASS\n");
  return 0;
}
