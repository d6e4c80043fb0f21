"""The Dolphin overlay plugin, loaded by a stand-in for Dolphin
(vessa-dolphin-probe) as Dolphin loads it, against the real vessa-sync and
vessa-service.

usage: dolphin_test.py PROBE PLUGIN VESSA_SERVICE VESSA_SYNC [unittest args]
"""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

# Nothing is written into the source tree.
sys.dont_write_bytecode = True

PROBE, PLUGIN, SERVICE, SYNC = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONFLICT_COPY = "note.txt.conflict(2024-01-02-03-04-05-006)"
# getOverlays runs on Dolphin's main thread: a wait for the client shows as
# a hang, far beyond this.
NEVER_BLOCKS_US = 2_000_000


class Probe:
    """The probe process: ask(path) gives what getOverlays returned at once;
    overlays(path) what overlaysChanged told last."""

    def __init__(self, env):
        self.process = subprocess.Popen([PROBE, PLUGIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.told = {}
        self.history = []
        self.output = []  # every line, for the failure messages
        threading.Thread(target=self._read, daemon=True).start()
        self.loaded = self._next("loaded", 30)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _next(self, kind, timeout):
        """The next line of `kind`, after taking in every change before it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                return None
            if line is None:
                if kind == "the end":
                    return None
                raise AssertionError("the probe ended: exit %s\n%s" % (self.process.wait(), "\n".join(self.output)))
            self.output.append(line)
            word, _, rest = line.partition(" ")
            if word == "changed":
                overlays, _, path = rest.partition(" ")
                self.told[path] = overlays
                self.history.append((path, overlays))
            if word == kind:
                return rest

    def ask(self, path):
        """(microseconds getOverlays took, its overlays)."""
        self.process.stdin.write("ask %s\n" % path)
        micros, overlays, answered = self._next("now", 30).split(" ", 2)
        assert answered == path, (answered, path)
        return int(micros), overlays

    def wait_told(self, path, overlays, timeout=60):
        deadline = time.monotonic() + timeout
        while self.told.get(path) != overlays and time.monotonic() < deadline:
            self._next("never", 0.1)
        return self.told.get(path) == overlays

    def close(self):
        self.process.stdin.close()
        self._next("the end", 20)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


def emblem(state):
    return "vessa-emblem-" + state


class DolphinPluginTest(unittest.TestCase):
    def setUp(self):
        self.scene = harness.Scene(SERVICE, SYNC)
        self.desktop = self.scene.desktop
        for name, text in [(".vessaignore", "*.tmp\n"), ("note.txt", "a note\n"), ("scratch.tmp", "scratch\n"),
                           (CONFLICT_COPY, "the other version\n"), ("docs/plan.txt", "a plan\n")]:
            path = self.desktop.path(name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(text)
        env = dict(self.desktop.env, QT_QPA_PLATFORM="offscreen")
        for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if sanitizer in os.environ:
                env[sanitizer] = os.environ[sanitizer]
        self.probe = Probe(env)
        self.assertEqual(self.probe.loaded, "vessaoverlay")

    def tearDown(self):
        code = self.probe.close()
        self.scene.close()
        self.assertEqual(code, 0, "the probe failed:\n" + "\n".join(self.probe.output))

    def test_overlays_come_when_the_client_answers_and_go_with_it(self):
        # Asked before any client runs: nothing, at once.
        note = self.desktop.path("note.txt")
        micros, overlays = self.probe.ask(note)
        self.assertEqual(overlays, "-")
        self.assertLess(micros, NEVER_BLOCKS_US)
        client = self.scene.start_client()
        self.assertTrue(self.probe.wait_told(note, emblem("synced")),
                        "%s\n%s" % (self.probe.history, client.output()))
        cases = [
            ("note.txt", "synced"),
            ("docs", "synced"),
            ("docs/plan.txt", "synced"),
            ("scratch.tmp", "ignored"),
            (CONFLICT_COPY, "conflict"),
        ]
        for name, state in cases:
            with self.subTest(name=name):
                path = self.desktop.path(*name.split("/"))
                micros, overlays = self.probe.ask(path)
                self.assertLess(micros, NEVER_BLOCKS_US)
                if overlays != emblem(state):
                    self.assertTrue(self.probe.wait_told(path, emblem(state), 20), self.probe.history)
                # Once told, getOverlays answers from what it holds.
                self.assertEqual(self.probe.ask(path)[1], emblem(state))
        client.stop()
        self.assertTrue(self.probe.wait_told(note, "-", 20), self.probe.history)
        self.assertEqual(self.probe.ask(note)[1], "-")

    def test_a_change_pushed_by_the_client_turns_the_overlay(self):
        self.scene.start_client()
        note = self.desktop.path("note.txt")
        self.probe.ask(note)
        self.assertTrue(self.probe.wait_told(note, emblem("synced")), self.probe.history)
        # Shown before it exists, then written: the client tells each step.
        later = self.desktop.path("later.txt")
        self.assertEqual(self.probe.ask(later)[1], "-")
        with open(later, "w") as out:
            out.write("new here\n")
        self.assertTrue(self.probe.wait_told(later, emblem("synced")), self.probe.history)
        passing = {"-", emblem("changed"), emblem("syncing"), emblem("synced")}
        self.assertLessEqual({overlays for path, overlays in self.probe.history if path == later}, passing)


if __name__ == "__main__":
    unittest.main(verbosity=2)
