"""The kit's Python module as a parent uses it.

    tessaryn_hwd_test.py AGENT PRIVATE_OPT_SH

The codec against fixed bytes, then the real agent, each run in a private
mount namespace whose /opt is a temporary directory (PRIVATE_OPT_SH). Exit
77 (skipped) when this machine allows no private mount namespace.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tessaryn_hwd as hwd  # noqa: E402

AGENT = PRIVATE_OPT = None
WAIT = 30  # seconds; a bound on each wait, never a measure

# The start event as the agent writes it (reserved bytes written as 0 here).
START_FRAME = bytes.fromhex(
    "31000000 0800 01 00"  # total 49, header size 8, version 1
    "0100000000000000"  # sequence 1
    "0000000000000000"  # reply sequence 0
    "0100 0200 00 000000"  # JSON, event 2, no reply request, reserved
) + b'{"Placeholder":0}'


class Codec(unittest.TestCase):
    def test_encode_is_the_agents_layout(self):
        self.assertEqual(hwd.encode_frame(1, hwd.EVENT_CHILD_START), START_FRAME)

    def test_decode_states(self):
        bad_header = bytearray(START_FRAME)
        bad_header[4] = 9
        bad_version = bytearray(START_FRAME)
        bad_version[6] = 2
        too_big = bytearray(START_FRAME)
        too_big[0:4] = (hwd.MAX_FRAME_SIZE + 1).to_bytes(4, "little")
        too_small = bytearray(START_FRAME)
        too_small[0:4] = (31).to_bytes(4, "little")
        cases = [
            ("nothing yet", b"", (None, 8)),
            ("part of the message header", START_FRAME[:7], (None, 8)),
            ("message header alone", START_FRAME[:8], (None, 49)),
            ("one byte short", START_FRAME[:48], (None, 49)),
            ("header size 9", bad_header, hwd.FrameError),
            ("version 2", bad_version, hwd.FrameError),
            ("total size above the bound", too_big, hwd.FrameError),
            ("total size below both headers", too_small, hwd.FrameError),
        ]
        for name, buf, want in cases:
            with self.subTest(name):
                if isinstance(want, type):
                    self.assertRaises(want, hwd.decode_frame, buf)
                else:
                    self.assertEqual(hwd.decode_frame(buf), want)
        frame, size = hwd.decode_frame(START_FRAME + hwd.encode_frame(2, 1))
        self.assertEqual(size, 49)
        self.assertEqual(frame, hwd.Frame(1, 0, hwd.DATA_TYPE_JSON, hwd.EVENT_CHILD_START, 0, hwd.EMPTY_EVENT_DATA))

    def test_encode_bounds(self):
        for name, size in [("no event data", 0), ("above the bound", hwd.MAX_DATA_SIZE + 1)]:
            with self.subTest(name):
                self.assertRaises(ValueError, hwd.encode_frame, 1, 5, b"x" * size)


class AgentRun(unittest.TestCase):
    """The real agent, started by the module under PRIVATE_OPT_SH."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="thwd-py-")
        os.chmod(self.root, 0o755)
        self.log_dir = os.path.join(self.root, "opt/Tessaryn/logs")
        os.makedirs(self.log_dir)
        self.out = open(os.path.join(self.root, "agent.out"), "w+b")
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.close()
        self.out.close()
        shutil.rmtree(self.root)

    def start(self):
        # bash, not sh: dash clears the signal mask the module starts the agent with.
        self.agent = hwd.Agent.start(AGENT, prefix=["bash", PRIVATE_OPT, self.root], stdout=self.out,
                                     stderr=self.out)
        return self.agent

    def read_to_end(self, agent):
        """The events the agent wrote until it closed its pipe."""
        events = []
        while True:
            frame = agent.read_frame(WAIT)
            if frame is None:
                return events
            events.append(frame.event)

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, "hwd.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, deadline):
        while text not in self.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(text, self.log_text())

    def test_records_reach_the_agent_and_quit_ends_it_with_status_1(self):
        agent = self.start()
        deadline = time.monotonic() + WAIT
        start = agent.wait_event(hwd.EVENT_CHILD_START, WAIT)
        self.assertEqual(start, hwd.Frame(1, 0, hwd.DATA_TYPE_JSON, hwd.EVENT_CHILD_START, 0, hwd.EMPTY_EVENT_DATA))
        # Debug lines on, then heartbeats until the agent logs taking one.
        agent.signal(signal.SIGUSR1)
        while "receive heartbeat from parent process" not in self.log_text() and time.monotonic() < deadline:
            agent.send_heartbeat()
            time.sleep(0.1)
        self.assertIn("receive heartbeat from parent process", self.log_text())
        # The company record first, then the session: both taken, the cookie
        # value never logged.
        agent.send_company(hwd.company_record(code="acme", ca_pems=[]))
        self.wait_log("save company info: {acme", deadline)
        agent.send_session(hwd.session_record("127.0.0.1:1", "dev-py", "5.2.0", 1234,
                                              cookies=[hwd.cookie("SESSION", "cookie-secret-value")]))
        self.wait_log("receive user session from parent process", deadline)
        self.assertNotIn("cookie-secret-value", self.log_text())
        # A session without a device id is refused, with the reason.
        agent.send_session(hwd.session_record("127.0.0.1:1", "", "5.2.0", 1234))
        self.wait_log("[lack of necessary field in ParentProcCtx] [IPC] invalid user token", deadline)
        agent.send_quit()
        self.assertEqual(agent.wait(WAIT), 1)
        self.assertIn("receive quit notification from parent process", self.log_text())
        # Nothing answers an event: what is left on the pipe are heartbeats at most.
        while True:
            frame = agent.read_frame(WAIT)
            if frame is None:
                break
            self.assertEqual(frame.event, hwd.EVENT_HEARTBEAT, frame)

    def test_sigterm_stops_it_with_status_0(self):
        agent = self.start()
        agent.wait_event(hwd.EVENT_CHILD_START, WAIT)
        self.assertEqual(agent.stop(WAIT), 0)
        self.assertIn("received signal: terminated", self.log_text())
        # The quit event is queued before the end; it may be on the pipe,
        # whole, cut short by the end, or not at all.
        events = []
        while True:
            frame = agent.read_frame(WAIT)
            if frame is None:
                break
            events.append(frame.event)
        self.assertTrue(set(events) <= {hwd.EVENT_HEARTBEAT, hwd.EVENT_CHILD_QUIT}, events)
        if agent.truncated:
            self.assertLess(len(agent.truncated), 49)
            self.assertEqual(hwd.decode_frame(agent.truncated)[0], None)

    def test_sigterm_in_the_first_milliseconds_stops_it_in_order(self):
        # Sent before the agent's main has run (the default action would kill
        # it then), held by the mask the module starts it with.
        for delay_ms in (0, 1, 2, 5):
            with self.subTest(delay_ms=delay_ms):
                shutil.rmtree(self.log_dir)
                os.makedirs(self.log_dir)
                agent = self.start()
                time.sleep(delay_ms / 1000)
                agent.signal(signal.SIGTERM)
                self.assertEqual(agent.wait(WAIT), 0, "-15 is the end by the signal itself")
                log = self.log_text()
                self.assertIn("[INFO] [DEFAULT] received signal: terminated\n", log)
                self.assertIn("[INFO] [JOB_MANAGER] stop daemon job [IPC_EVENT_HANDLER_DAEMONJOB]\n", log)
                # Held until the agent has sent its start event and its link
                # runs: the start event, then the quit event, whenever it came.
                events = self.read_to_end(agent)
                self.assertEqual([e for e in events if e != hwd.EVENT_HEARTBEAT],
                                 [hwd.EVENT_CHILD_START, hwd.EVENT_CHILD_QUIT], events)
                agent.close()
                self.agent = None

    def test_start_failure_is_printed_on_standard_output(self):
        os.rmdir(self.log_dir)
        agent = self.start()
        self.assertIsNone(agent.read_frame(WAIT))  # its pipe closes without a frame
        self.assertEqual(agent.wait(WAIT), 1)
        self.out.seek(0)
        self.assertIn(b"open /opt/Tessaryn/logs/hwd.stderr.log: no such file or directory\n", self.out.read())


def main():
    global AGENT, PRIVATE_OPT
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    AGENT, PRIVATE_OPT = sys.argv[1], sys.argv[2]
    probe_root = tempfile.mkdtemp(prefix="thwd-py-probe-")
    os.makedirs(os.path.join(probe_root, "opt"))
    try:
        probe = subprocess.run(["sh", PRIVATE_OPT, probe_root, "true"], stderr=subprocess.PIPE)
    finally:
        shutil.rmtree(probe_root)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Codec)
    if probe.returncode == 77:
        print("SKIP (end-to-end): no private mount namespaces here")
    else:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(AgentRun))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return 77 if probe.returncode == 77 else 0


if __name__ == "__main__":
    sys.exit(main())
