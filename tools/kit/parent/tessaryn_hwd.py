"""The parent's side of the link with tessaryn-hwd, for a parent in Python 3.

Standard library only. The agent reads frames on its descriptor 3 and writes
frames on its descriptor 4; Agent.start gives it both ends of two pipes
there. See INTEGRATION.md beside this file for the frames, the records and
the order to send them in.

    import tessaryn_hwd as hwd
    with hwd.Agent.start() as agent:            # /opt/Tessaryn/bin/tessaryn-hwd
        agent.wait_event(hwd.EVENT_CHILD_START, timeout=30)
        agent.send_company(hwd.company_record(ca_pems=[pem]))
        agent.send_session(hwd.session_record("mgmt.example.com", "dev-1", "5.2.0", 1234,
                                              cookies=[hwd.cookie("SESSION", value)]))
        ...
        status = agent.stop()                   # SIGTERM: exit status 0

Bounds: a frame the agent writes is a few dozen bytes; read_frame refuses
any frame above MAX_FRAME_SIZE (16 MiB + 8) and any header the agent does
not write, and keeps at most one frame's bytes. send refuses event data
above MAX_DATA_SIZE, which the agent would read and discard.
"""

import collections
import json
import os
import select
import signal
import struct
import time

MESSAGE_HEADER_SIZE = 8  # total size u32, header size u16 (8), version u8 (1), reserved u8
EVENT_HEADER_SIZE = 24  # sequence u64, reply sequence u64, data type u16, event u16, reply request u8, 3 reserved
FRAME_HEADERS_SIZE = MESSAGE_HEADER_SIZE + EVENT_HEADER_SIZE
FRAME_VERSION = 1
MAX_PAYLOAD_SIZE = 16 << 20  # event header + event data the agent handles
MAX_FRAME_SIZE = MESSAGE_HEADER_SIZE + MAX_PAYLOAD_SIZE
MAX_DATA_SIZE = MAX_PAYLOAD_SIZE - EVENT_HEADER_SIZE

DATA_TYPE_JSON = 1
DATA_TYPE_OPAQUE = 2

EVENT_HEARTBEAT = 1  # both ways; the agent sends one every 10 s
EVENT_CHILD_START = 2  # agent -> parent: up, reading its pipe
EVENT_PARENT_QUIT = 3  # parent -> agent: stop now (exit status 1, nothing sent back)
EVENT_CHILD_QUIT = 4  # agent -> parent: goodbye, on SIGTERM or SIGINT
EVENT_USER_SESSION = 5  # parent -> agent
EVENT_COMPANY_INFO = 7  # parent -> agent

EMPTY_EVENT_DATA = b'{"Placeholder":0}'
DEFAULT_AGENT = "/opt/Tessaryn/bin/tessaryn-hwd"
# Blocked in the mask the agent starts with. Until the agent handles them,
# they would end it by their default action; blocked, they wait for it.
HELD_SIGNALS = (signal.SIGTERM, signal.SIGINT)

_MESSAGE_HEADER = struct.Struct("<IHBx")
_EVENT_HEADER = struct.Struct("<QQHHB3x")
_READ_CHUNK = 65536


class FrameError(ValueError):
    """A header the agent never writes; the stream cannot be read on."""


Frame = collections.namedtuple("Frame", "sequence reply_sequence data_type event reply_request data")


def encode_frame(sequence, event, data=EMPTY_EVENT_DATA, data_type=DATA_TYPE_JSON):
    """The bytes of one frame; `data` is the event data (bytes, 1 to MAX_DATA_SIZE)."""
    data = bytes(data)
    if not 1 <= len(data) <= MAX_DATA_SIZE:
        raise ValueError("event data of %d bytes: 1 to %d allowed" % (len(data), MAX_DATA_SIZE))
    total = FRAME_HEADERS_SIZE + len(data)
    return (_MESSAGE_HEADER.pack(total, MESSAGE_HEADER_SIZE, FRAME_VERSION) +
            _EVENT_HEADER.pack(sequence, 0, data_type, event, 0) + data)


def decode_frame(buf):
    """Decodes the frame at the start of `buf`.

    Returns (Frame, size) when the whole frame is there (size: the bytes it
    took), or (None, needed) when `buf` must first hold `needed` bytes.
    Raises FrameError on a header the agent does not write.
    """
    if len(buf) < MESSAGE_HEADER_SIZE:
        return None, MESSAGE_HEADER_SIZE
    total, header_size, version = _MESSAGE_HEADER.unpack_from(buf, 0)
    if header_size != MESSAGE_HEADER_SIZE:
        raise FrameError("header size %d, not %d" % (header_size, MESSAGE_HEADER_SIZE))
    if version != FRAME_VERSION:
        raise FrameError("version %d, not %d" % (version, FRAME_VERSION))
    if not FRAME_HEADERS_SIZE <= total <= MAX_FRAME_SIZE:
        raise FrameError("total size %d outside %d to %d" % (total, FRAME_HEADERS_SIZE, MAX_FRAME_SIZE))
    if len(buf) < total:
        return None, total
    sequence, reply_sequence, data_type, event, reply_request = _EVENT_HEADER.unpack_from(buf, MESSAGE_HEADER_SIZE)
    return Frame(sequence, reply_sequence, data_type, event, reply_request,
                 bytes(buf[FRAME_HEADERS_SIZE:total])), total


def cookie(name, value, path="/", domain="", expires=0, max_age=0, secure=True, http_only=True, same_site=0):
    """One session cookie (an element of the session record's "Cookie" list)."""
    return {"Name": name, "Value": value, "Path": path, "Domain": domain, "Expires": int(expires),
            "MaxAge": int(max_age), "Secure": bool(secure), "HttpOnly": bool(http_only), "SameSite": int(same_site)}


def session_record(domain, device_id, version, build, logout=False, cookies=()):
    """The user session (event 5). Domain, DeviceId and Version must not be
    empty and Build not 0, or the agent refuses the whole record."""
    return {"Domain": domain, "DeviceId": device_id, "Version": version, "Build": int(build),
            "Logout": bool(logout), "Cookie": list(cookies)}


def company_record(ca_pems=(), enable_self_signed_ca=True, code="", name="", domain="", software_public_key="",
                   enable_software_public_key=False):
    """Company information (event 7): with enable_self_signed_ca the agent
    trusts `ca_pems` (PEM texts) besides the system's CAs."""
    return {"Code": code, "Name": name, "Domain": domain, "SoftwarePublicKey": software_public_key,
            "SelfSignedCA": list(ca_pems), "EnableSoftwarePublicKey": bool(enable_software_public_key),
            "EnableSelfSignedCA": bool(enable_self_signed_ca)}


def _high_fd(fd):
    """A close-on-exec copy of `fd` above 10, so no later dup2 onto 3 or 4 clobbers it."""
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)


class Agent:
    """A running agent and the parent's ends of its pipes. One thread drives it."""

    def __init__(self, pid, to_agent, from_agent):
        self.pid = pid
        self.returncode = None  # exit status, or -N when ended by signal N
        self.frames = collections.deque(maxlen=64)  # the last frames read, oldest first
        self.truncated = b""  # the start of a frame the agent's pipe ended in, if any
        self._to_agent = to_agent
        self._from_agent = from_agent
        self._sequence = 0
        self._inbound = bytearray()
        self._eof = False

    @classmethod
    def start(cls, binary=DEFAULT_AGENT, args=(), prefix=(), env=None, stdout=None, stderr=None):
        """Starts `binary` with the agent's pipe ends on its descriptors 3 and 4.

        `prefix` is a command the agent runs under (it must exec the agent,
        keeping descriptors 3 and 4, the signal mask and, for the agent's
        parent watch, the process id), for example ["unshare", "--mount",
        ...]; dash (/bin/sh on Debian) clears the signal mask, bash keeps it.
        `stdout` and `stderr` are descriptors or open files for the agent's
        (start failures are printed on standard output); None inherits this
        process's.

        The agent starts with SIGTERM and SIGINT blocked (HELD_SIGNALS), and
        unblocks them itself once it handles them (just after its start
        event): either signal sent at any time after this returns stops it
        in order (exit status 0, the start event, then the quit event)
        instead of killing it before its main runs.
        """
        argv = [str(a) for a in prefix] + [str(binary)] + [str(a) for a in args]
        agent_read, parent_write = os.pipe()
        parent_read, agent_write = os.pipe()
        # Every source is lifted above the targets first, so no dup2 onto
        # 1 to 4 clobbers a source still to be copied.
        targets = [3, 4]
        lifted = [_high_fd(agent_read), _high_fd(agent_write)]
        os.close(agent_read)
        os.close(agent_write)
        for target, f in ((1, stdout), (2, stderr)):
            if f is not None:
                targets.append(target)
                lifted.append(_high_fd(f if isinstance(f, int) else f.fileno()))
        actions = [(os.POSIX_SPAWN_DUP2, fd, target) for fd, target in zip(lifted, targets)]
        try:
            # The child's mask is set by posix_spawn between its fork and its
            # exec: no thread of this process has its own mask changed, not
            # even for a moment, and no Python code runs in the child (a
            # preexec_fn is unsafe with threads).
            pid = os.posix_spawnp(argv[0], argv, os.environ if env is None else env, file_actions=actions,
                                  setsigmask=HELD_SIGNALS,
                                  setsigdef=(signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGTERM))
        except BaseException:
            for fd in lifted + [parent_read, parent_write]:
                os.close(fd)
            raise
        for fd in lifted:
            os.close(fd)
        return cls(pid, parent_write, parent_read)

    # ---- sending

    def send(self, event, record=None, data_type=DATA_TYPE_JSON):
        """Sends one event with the next sequence number (1, 2, ...) and returns
        that number. `record`: a dict written as compact JSON, bytes sent as
        they are, or None for an event without data. Nothing is answered."""
        if record is None:
            data = EMPTY_EVENT_DATA
        elif isinstance(record, (bytes, bytearray)):
            data = bytes(record)
        else:
            data = json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        self._sequence += 1
        frame = encode_frame(self._sequence, event, data, data_type)
        view = memoryview(frame)
        while view:
            view = view[os.write(self._to_agent, view):]
        return self._sequence

    def send_heartbeat(self):
        return self.send(EVENT_HEARTBEAT)

    def send_quit(self):
        """The agent stops at once with exit status 1 and sends no quit event."""
        return self.send(EVENT_PARENT_QUIT)

    def send_session(self, record):
        return self.send(EVENT_USER_SESSION, record)

    def send_company(self, record):
        return self.send(EVENT_COMPANY_INFO, record)

    # ---- reading

    def read_frame(self, timeout):
        """The next frame from the agent, or None once it has closed its pipe
        (it ended; a frame cut short by its end is left in `truncated`).
        Raises TimeoutError when none comes within `timeout` seconds,
        FrameError on a header the agent never writes."""
        deadline = time.monotonic() + timeout
        while True:
            frame, size = decode_frame(self._inbound)
            if frame is not None:
                del self._inbound[:size]
                self.frames.append(frame)
                return frame
            if self._eof:
                # An agent that ends while writing leaves the start of a frame
                # (often the header of its quit event): kept, not an error.
                self.truncated = bytes(self._inbound)
                return None
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._from_agent], [], [], left)[0]:
                raise TimeoutError("no frame from the agent in %g s" % timeout)
            # Never more than the frame being read needs: one frame's bytes at most.
            chunk = os.read(self._from_agent, min(_READ_CHUNK, size - len(self._inbound)))
            if not chunk:
                self._eof = True
            self._inbound += chunk

    def wait_event(self, event, timeout):
        """Reads frames until one of `event` comes and returns it. Raises
        TimeoutError, or EOFError when the agent closes its pipe first."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            if frame is None:
                raise EOFError("the agent closed its pipe before event %d" % event)
            if frame.event == event:
                return frame

    # ---- ending

    def poll(self):
        """The exit status once the agent has ended, else None."""
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout):
        """Waits for the agent to end and returns its exit status (-N: signal N).
        Raises TimeoutError when it still runs after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        try:
            pidfd = os.pidfd_open(self.pid)
        except (AttributeError, OSError):
            pidfd = None
        try:
            while self.poll() is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the agent (process %d) still runs after %g s" % (self.pid, timeout))
                if pidfd is not None:
                    select.select([pidfd], [], [], left)
                else:
                    time.sleep(min(left, 0.05))
        finally:
            if pidfd is not None:
                os.close(pidfd)
        return self.returncode

    def catches(self, sig):
        """Whether the agent has its handler for `sig` in place (SigCgt in
        /proc/PID/status)."""
        try:
            with open("/proc/%d/status" % self.pid, encoding="ascii", errors="replace") as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
        except (OSError, ValueError, IndexError):
            pass
        return False

    def signal(self, sig, timeout=10):
        """Sends `sig`. SIGTERM and SIGINT go at once: start() left them
        blocked for the agent, so one sent before the agent handles them
        waits for it. SIGUSR1, SIGUSR2 and SIGHUP sent before the agent's
        main runs would end it, so for those this first waits (up to
        `timeout` seconds) until the agent catches them."""
        if sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
            deadline = time.monotonic() + timeout
            while self.poll() is None and not self.catches(sig) and time.monotonic() < deadline:
                time.sleep(0.01)
        if self.poll() is None:
            os.kill(self.pid, sig)

    def stop(self, timeout=10):
        """SIGTERM, then the exit status (0 after an orderly stop). Once the
        agent has sent its start event, it writes its quit event before it
        exits (unless the pipe stays full for a second); read_frame finds it."""
        self.signal(signal.SIGTERM, timeout)
        return self.wait(timeout)

    def close(self):
        """Kills the agent if it still runs, reaps it and closes the pipes."""
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait(30)
        for fd in (self._to_agent, self._from_agent):
            if fd >= 0:
                os.close(fd)
        self._to_agent = self._from_agent = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
