"""The Nautilus or Nemo extension, loaded with the host's real GObject
bindings and driven as its host drives it, against the real vessa-sync and
vessa-service.

usage: extension_test.py nautilus|nemo EXTENSION_DIR SHARED_DIR VESSA_SERVICE VESSA_SYNC [unittest args]
"""

import importlib.machinery
import os
import shutil
import socket
import sys
import time
import types
import unittest

# Nothing is written into the source tree.
sys.dont_write_bytecode = True

import gi

HOST_NAME, EXTENSION_DIR, SHARED_DIR, SERVICE, SYNC = sys.argv[1:6]
del sys.argv[1:6]
gi.require_version(*{"nautilus": ("Nautilus", "4.0"), "nemo": ("Nemo", "3.0")}[HOST_NAME])
from gi.repository import GLib, GObject  # noqa: E402

sys.path.insert(0, SHARED_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import vessa_link  # noqa: E402

Host = importlib.import_module("gi.repository." + HOST_NAME.capitalize())
CONFLICT_COPY = "note.txt.conflict(2024-01-02-03-04-05-006)"
SYNCED = vessa_link.EMBLEM_PREFIX + "synced"
# A call that waits for the client shows as a hang: far beyond any answer.
NEVER_BLOCKS = 2.0


def load_extension_class():
    path = os.path.join(EXTENSION_DIR, "vessa-%s.py" % HOST_NAME)
    loader = importlib.machinery.SourceFileLoader("vessa_" + HOST_NAME + "_extension", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module.VessaExtension


VessaExtension = load_extension_class()


class ShownFile(GObject.Object, Host.FileInfo):
    """A file as the host shows it: when the extension invalidates it, the
    host asks the extension for its information again."""

    def __init__(self, extension, path, folder=False):
        super().__init__()
        self.extension = extension
        self.path = path
        self.folder = folder
        self.emblems = []
        self.history = []  # the emblems after each update
        self.update()

    def update(self):
        self.emblems = []
        self.extension.update_file_info(self)
        self.history.append(tuple(self.emblems))

    def do_get_uri(self):
        return GLib.filename_to_uri(self.path, None)

    def do_is_directory(self):
        return self.folder

    def do_add_emblem(self, name):
        self.emblems.append(name)

    def do_invalidate_extension_info(self):
        GLib.idle_add(lambda: self.update() and False)


def until(predicate, timeout=60):
    """Runs the main loop until `predicate` holds; its last value."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        if not context.iteration(False):
            time.sleep(0.01)
    return predicate()


def timed(call, *args):
    start = time.monotonic()
    result = call(*args)
    return result, time.monotonic() - start


def submenu_of(items):
    """{command: (label, sensitive)} of the extension's one Vessa submenu."""
    if len(items) != 1:
        return None
    entries = {}
    for item in items[0].props.menu.get_items():
        name = item.props.name
        assert name.startswith("Vessa::"), name
        entries[name[len("Vessa::"):]] = (item.props.label, item.props.sensitive)
    return entries


class ExtensionCase(unittest.TestCase):
    """A service, a desktop whose user folder holds a few entries, and the
    extension; the client runs only where a test starts it."""

    def setUp(self):
        self.scene = harness.Scene(SERVICE, SYNC)
        self.desktop = self.scene.desktop
        os.environ.update(XDG_RUNTIME_DIR=self.desktop.runtime, HOME=self.desktop.home)
        self.write(".vessaignore", "*.tmp\n")
        self.write("note.txt", "a note\n")
        self.write("scratch.tmp", "not to sync\n")
        self.write(CONFLICT_COPY, "the other version\n")
        self.write("docs/plan.txt", "a plan\n")
        self.outside = os.path.join(self.scene.folder, "outside.txt")
        with open(self.outside, "w") as out:
            out.write("not in the user folder\n")

    def tearDown(self):
        if hasattr(self, "extension"):
            self.extension.vessa.link.close()
        self.scene.close()

    def write(self, name, text):
        path = self.desktop.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        return path

    def start_extension(self):
        self.extension = VessaExtension()
        return self.extension

    def show(self, *names, folder=False):
        files = [ShownFile(self.extension, self.desktop.path(*name.split("/")) if name else self.desktop.user_folder,
                           folder) for name in names]
        return files[0] if len(files) == 1 else files

    def start_client_and_wait_synced(self):
        client = self.scene.start_client()
        note = self.show("note.txt")
        self.assertTrue(until(lambda: note.emblems == [SYNCED]),
                        "note.txt never showed synced: %s\n%s" % (note.history, client.output()))
        return client

    def menu(self, name, folder=False):
        items = self.extension.get_file_items(*self.menu_args([self.show(name, folder=folder)]))
        return submenu_of(items)

    def menu_args(self, files):
        return (None, files) if HOST_NAME == "nemo" else (files,)


class EmblemTest(ExtensionCase):
    def test_each_entry_shows_the_emblem_of_its_state(self):
        self.start_extension()
        self.start_client_and_wait_synced()
        cases = [
            ("note.txt", False, "synced"),
            ("docs", True, "synced"),
            ("docs/plan.txt", False, "synced"),
            ("scratch.tmp", False, "ignored"),
            (CONFLICT_COPY, False, "conflict"),
        ]
        for name, folder, state in cases:
            with self.subTest(name=name):
                shown = self.show(name, folder=folder)
                expected = [vessa_link.EMBLEM_PREFIX + state]
                self.assertTrue(until(lambda: shown.emblems == expected, 20), "%s: %s" % (name, shown.history))

    def test_a_path_outside_the_user_folder_gets_no_emblem_while_the_root_is_inside(self):
        self.start_extension()
        self.start_client_and_wait_synced()
        outside = ShownFile(self.extension, self.outside)
        root = self.show("", folder=True)
        link = self.extension.vessa.link
        # The root's answer comes after the question about the outside path,
        # and the client answers in order: no answer about it is coming.
        self.assertTrue(until(lambda: link.state(root.path) is not None, 20), root.history)
        until(lambda: False, 0.5)
        self.assertIsNone(link.state(self.outside))
        self.assertEqual(outside.emblems, [])

    def test_a_change_pushed_by_the_client_turns_the_emblem(self):
        self.start_extension()
        self.start_client_and_wait_synced()
        # Shown before it exists: inside the user folder, nothing known yet.
        later = self.show("later.txt")
        link = self.extension.vessa.link
        self.assertTrue(until(lambda: link.state(later.path) == "none", 20), later.history)
        self.assertEqual(later.emblems, [])
        self.write("later.txt", "new here\n")
        self.assertTrue(until(lambda: later.emblems == [SYNCED]), later.history)
        # On its way it may have shown as new here or being sent, nothing else.
        passing = {(), (vessa_link.EMBLEM_PREFIX + "changed",), (vessa_link.EMBLEM_PREFIX + "syncing",)}
        self.assertLessEqual(set(later.history[:-1]), passing, later.history)


class MenuTest(ExtensionCase):
    def test_the_menu_is_built_from_the_clients_answer(self):
        self.start_extension()
        self.start_client_and_wait_synced()
        cases = [
            # name, folder, commands that must be there, commands that must not
            ("note.txt", False, {"open_web", "sync_now", "show_conflicts"}, {"leave_out"}),
            ("docs/plan.txt", False, {"open_web", "sync_now"}, {"leave_out", "show_conflicts"}),
            ("docs", True, {"open_web", "sync_now", "leave_out"}, {"show_conflicts"}),
            ("", True, {"open_web", "sync_now"}, {"leave_out", "show_conflicts"}),
            (CONFLICT_COPY, False, {"show_conflicts"}, {"leave_out"}),
        ]
        for name, folder, present, absent in cases:
            with self.subTest(name=name or "the user folder"):
                entries = self.menu(name, folder)
                self.assertIsNotNone(entries, "no Vessa submenu")
                self.assertLessEqual(present, set(entries), entries)
                self.assertFalse(absent & set(entries), entries)
                self.assertTrue(all(label for label, _ in entries.values()), entries)

    def test_several_selected_files_get_no_menu(self):
        self.start_extension()
        self.start_client_and_wait_synced()
        files = self.show("note.txt", "docs/plan.txt")
        self.assertEqual(self.extension.get_file_items(*self.menu_args(files)), [])

    def test_leaving_a_folder_out_from_the_menu_turns_its_emblem(self):
        # Asked whether to remove the folder's copy here, the client is told
        # no: the folder stays, left out. A client told no to everything
        # must find no user folder at its first login (it would ask).
        shutil.rmtree(self.desktop.user_folder)
        self.start_extension()
        client = self.scene.start_client(yes=False)
        self.assertTrue(until(lambda: os.path.isdir(self.desktop.user_folder)), client.output())
        self.write("docs/plan.txt", "a plan\n")
        docs = self.show("docs", folder=True)
        self.assertTrue(until(lambda: docs.emblems == [SYNCED]), "%s\n%s" % (docs.history, client.output()))
        items = self.extension.get_file_items(*self.menu_args([docs]))
        leave_out = [item for item in items[0].props.menu.get_items() if item.props.name == "Vessa::leave_out"]
        self.assertEqual(len(leave_out), 1, submenu_of(items))
        leave_out[0].activate()
        leftout = [vessa_link.EMBLEM_PREFIX + "leftout"]
        self.assertTrue(until(lambda: docs.emblems == leftout, 30), "%s\n%s" % (docs.history, client.output()))


class ConnectionTest(ExtensionCase):
    def test_an_extension_started_before_the_client_gets_answers_once_it_runs(self):
        self.start_extension()
        note = self.show("note.txt")
        self.assertEqual(note.emblems, [])
        client = self.scene.start_client()
        self.assertTrue(until(lambda: note.emblems == [SYNCED]), "%s\n%s" % (note.history, client.output()))

    def test_emblems_go_with_the_client_and_come_back_with_it(self):
        self.start_extension()
        client = self.start_client_and_wait_synced()
        note = self.show("note.txt")
        client.stop()
        self.assertTrue(until(lambda: note.emblems == [], 20), note.history)
        self.scene.start_client()
        self.assertTrue(until(lambda: note.emblems == [SYNCED]), note.history)

    def test_without_a_client_answering_nothing_waits(self):
        # No socket at all, a socket file nobody listens on (a client that
        # was killed), and a client that accepts and never answers.
        hung = socket.socket(socket.AF_UNIX)
        self.addCleanup(hung.close)
        cases = [("no socket", None), ("stale socket file", "stale"), ("client that never answers", "hung")]
        for label, kind in cases:
            with self.subTest(label):
                socket_path = self.desktop.socket()
                shutil.rmtree(os.path.dirname(socket_path), ignore_errors=True)
                if kind:
                    os.makedirs(os.path.dirname(socket_path), 0o700)
                    listener = hung if kind == "hung" else socket.socket(socket.AF_UNIX)
                    listener.bind(socket_path)
                    listener.listen(1)
                    if kind == "stale":
                        listener.close()
                self.start_extension()
                self.assertEqual(self.extension.vessa.link.connected, kind == "hung")
                note, spent = timed(self.show, "note.txt")
                self.assertEqual(note.emblems, [])
                self.assertLess(spent, NEVER_BLOCKS)
                items, spent = timed(self.extension.get_file_items, *self.menu_args([note]))
                self.assertEqual(items, [])
                self.assertLess(spent, NEVER_BLOCKS)
                self.extension.vessa.link.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
