"""The Vessa client's file-manager link, shared by the Nautilus and Nemo
extensions: one connection to the running client's socket, the states and
menus it told, and the host glue that turns them into emblems and menu items.

Everything runs on the host's GLib main loop and never waits for the client,
except a menu that is not known yet when the host asks for it: that waits at
most MENU_WAIT seconds. Menus are asked for ahead, with each state, so the
wait is rare: a right click comes after the file was shown.
"""

import os
import select
import socket
import time
from collections import OrderedDict

from gi.repository import Gio, GLib

PROTOCOL_VERSION = 1
# The client drops longer lines whole; such a path is never asked about.
MAX_LINE = 8192
STATES = ("synced", "syncing", "changed", "conflict", "refused", "leftout", "ignored", "shared")
EMBLEM_PREFIX = "vessa-emblem-"
# Back-off between connection attempts while no client runs, in seconds.
RETRY_FIRST = 0.5
RETRY_MAX = 10.0
# The longest a context menu waits for an answer it lacks, in seconds.
MENU_WAIT = 0.25
# Paths remembered per cache; the oldest go first.
KEEP = 20000
# A client that reads nothing while this much waits to be sent is not asked more.
MAX_PENDING_OUT = 1 << 20


def socket_path(environ=os.environ):
    """$XDG_RUNTIME_DIR/vessa/socket; without a runtime folder "socket" in
    the client's configuration folder, where its single-instance lock goes."""
    runtime = environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "vessa", "socket")
    config = environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "vessa", "socket")


def emblem(state):
    """The themed icon name of a state, or None for one without an emblem."""
    return EMBLEM_PREFIX + state if state in STATES else None


def askable(path):
    """Whether a question about `path` fits in one line the client reads."""
    if "\n" in path:
        return False
    try:
        size = len(path.encode("utf-8"))
    except UnicodeEncodeError:
        return False
    return size + len("STATUS:") <= MAX_LINE


def local_path(file_info):
    """The local path of a host's file object; None for other schemes and for
    paths the protocol cannot carry."""
    uri = file_info.get_uri()
    if not uri or not uri.startswith("file://"):
        return None
    path = Gio.File.new_for_uri(uri).get_path()
    return path if path and askable(path) else None


class _Lru(OrderedDict):
    """A dict that forgets its oldest entries beyond KEEP."""

    def put(self, key, value):
        self[key] = value
        self.move_to_end(key)
        while len(self) > KEEP:
            self.popitem(last=False)


class _Connection:
    """One non-blocking stream to the client's socket, read and written from
    the main loop, split into lines."""

    def __init__(self, path, on_line, on_closed):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK | socket.SOCK_CLOEXEC)
        try:
            # A Unix socket connects at once or fails at once (refused,
            # missing, or a full backlog as EAGAIN): never a wait.
            self._sock.connect(path)
        except OSError:
            self._sock.close()
            raise
        self._on_line = on_line
        self._on_closed = on_closed
        self._in = bytearray()
        self._out = bytearray()
        self._skipping = False  # inside an over-long line
        self._write_source = None
        cond = GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR
        self._read_source = GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, self._sock.fileno(), cond, self._readable)

    @property
    def open(self):
        return self._sock is not None

    def send_line(self, text):
        """Queues one line; False when it cannot be sent (closed, or the
        client has stopped reading)."""
        if self._sock is None or len(self._out) > MAX_PENDING_OUT:
            return False
        self._out += text.encode("utf-8", "surrogateescape") + b"\n"
        self._flush()
        return self._sock is not None

    def pump(self, timeout):
        """Waits up to `timeout` seconds for bytes from the client and
        handles them: the one place that waits, for a menu."""
        if self._sock is None:
            return
        writing = [self._sock] if self._out else []
        readable, writable, _ = select.select([self._sock], writing, [], max(timeout, 0))
        if writable:
            self._flush()
        if readable and self._sock is not None:
            self._readable()

    def close(self):
        if self._sock is None:
            return
        for source in (self._read_source, self._write_source):
            if source:
                GLib.source_remove(source)
        self._read_source = self._write_source = None
        self._sock.close()
        self._sock = None
        self._on_closed()

    def _readable(self, *_):
        try:
            data = self._sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            data = b""
        if not data:
            self._read_source = None  # returning False removes it
            self.close()
            return False
        self._in += data
        self._split_lines()
        return self._sock is not None

    def _split_lines(self):
        while self._sock is not None:
            end = self._in.find(b"\n")
            if end < 0:
                if len(self._in) > MAX_LINE:
                    del self._in[:]
                    self._skipping = True
                return
            line = bytes(self._in[:end])
            del self._in[: end + 1]
            if self._skipping or len(line) > MAX_LINE:
                self._skipping = False
                continue
            self._on_line(line.decode("utf-8", "surrogateescape"))

    def _flush(self, *_):
        try:
            while self._out:
                sent = self._sock.send(self._out)
                del self._out[:sent]
        except (BlockingIOError, InterruptedError):
            if not self._write_source:
                self._write_source = GLib.unix_fd_add_full(
                    GLib.PRIORITY_DEFAULT, self._sock.fileno(), GLib.IOCondition.OUT, self._writable)
            return
        except OSError:
            self.close()

    def _writable(self, *_):
        self._flush()
        if self._sock is not None and self._out:
            return True
        self._write_source = None
        return False


class Link:
    """The protocol over a connection that comes back by itself: states and
    menus per path, asked once per connection and then kept current by what
    the client pushes.

    changed(path) is called when a path's state was learnt or changed;
    reset() when the connection came or went, so that everything shown must
    be asked for again."""

    def __init__(self, changed, reset, path=None):
        self._changed = changed
        self._reset = reset
        self._path = path or socket_path()
        self._conn = None
        self._retry_delay = RETRY_FIRST
        self._retry_source = None
        self._last_attempt = float("-inf")
        self.program = None  # what the client said it is
        self._states = _Lru()
        self._asked = _Lru()  # STATUS sent on this connection
        self._menus = _Lru()
        self._menus_asked = _Lru()
        self._items = []  # MENU_ITEM lines of the answer being read
        self._connect()

    @property
    def connected(self):
        return self._conn is not None

    def state(self, path):
        """The state the client told for `path`, or None; asks it (and the
        path's menu, ahead) when not asked yet."""
        self._ask(path)
        return self._states.get(path)

    def menu(self, path, wait=MENU_WAIT):
        """The menu entries (command, flags, text) for `path`; when not known,
        asks and waits for them at most `wait` seconds. None without an
        answer."""
        self._ask_menu(path)
        deadline = time.monotonic() + wait
        while self._conn is not None and path not in self._menus:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._conn.pump(left)
        return self._menus.get(path)

    def command(self, command, path):
        if self._conn is not None and askable(path):
            self._conn.send_line("COMMAND:%s:%s" % (command, path))

    def close(self):
        if self._retry_source:
            GLib.source_remove(self._retry_source)
            self._retry_source = None
        if self._conn is not None:
            self._conn.close()

    # Asking.

    def _ask(self, path):
        if self._conn is None:
            # A file being shown is a good moment to look for a client that
            # started meanwhile, without waiting for the back-off.
            if time.monotonic() - self._last_attempt >= RETRY_FIRST:
                self._connect()
            return
        if path not in self._asked and self._conn.send_line("STATUS:" + path):
            self._asked.put(path, True)
        self._ask_menu(path)

    def _ask_menu(self, path):
        if self._conn is None or path in self._menus or path in self._menus_asked:
            return
        if self._conn.send_line("MENU:" + path):
            self._menus_asked.put(path, True)

    # Connecting.

    def _connect(self):
        self._last_attempt = time.monotonic()
        try:
            self._conn = _Connection(self._path, self._on_line, self._on_closed)
        except OSError:
            self._schedule_retry()
            return
        if self._retry_source:
            GLib.source_remove(self._retry_source)
            self._retry_source = None
        self._retry_delay = RETRY_FIRST
        self._conn.send_line("VERSION:%d" % PROTOCOL_VERSION)
        self._reset()

    def _schedule_retry(self):
        if self._retry_source:
            return
        self._retry_source = GLib.timeout_add(int(self._retry_delay * 1000), self._retry)
        self._retry_delay = min(self._retry_delay * 2, RETRY_MAX)

    def _retry(self):
        self._retry_source = None
        if self._conn is None:
            self._connect()
        return False

    def _on_closed(self):
        self._conn = None
        self.program = None
        self._forget()
        self._reset()
        self._schedule_retry()

    def _forget(self):
        for cache in (self._states, self._asked, self._menus, self._menus_asked):
            cache.clear()
        self._items = []

    # Answers and pushes.

    def _on_line(self, line):
        word, _, rest = line.partition(":")
        handler = self._handlers.get(word)
        if handler:
            handler(self, rest)

    def _on_version(self, rest):
        _, _, self.program = rest.partition(":")

    def _on_status(self, rest):
        state, sep, path = rest.partition(":")
        if not sep:
            return
        old = self._states.get(path)
        self._states.put(path, state)
        self._asked.put(path, True)
        if old != state:
            # A new state may bring other menu entries.
            self._menus.pop(path, None)
            self._menus_asked.pop(path, None)
            self._changed(path)

    def _on_reread(self, folder):
        # Ask again about every entry of the folder (and the folder itself)
        # shown so far; the states stay shown until the answers replace them.
        again = [p for p in self._asked if p == folder or os.path.dirname(p) == folder]
        for path in again:
            self._asked.pop(path, None)
            self._menus.pop(path, None)
            self._menus_asked.pop(path, None)
            self._ask(path)

    def _on_menu_item(self, rest):
        parts = rest.split(":", 2)
        if len(parts) == 3:
            self._items.append(tuple(parts))

    def _on_menu_end(self, path):
        self._menus.put(path, tuple(self._items))
        self._menus_asked.pop(path, None)
        self._items = []

    _handlers = {
        "VERSION": _on_version,
        "STATUS": _on_status,
        "REREAD": _on_reread,
        "MENU_ITEM": _on_menu_item,
        "MENU_END": _on_menu_end,
    }


class Extension:
    """What the Nautilus and Nemo extensions do, given the host's gi module
    (Nautilus or Nemo: the same FileInfo, Menu and MenuItem calls)."""

    def __init__(self, host, path=None):
        self._host = host
        self._files = _Lru()  # path -> the host's file object shown last
        self._dirty = set()
        self._flush_source = None
        self.link = Link(self._changed, self._reset, path)

    def update_file_info(self, file_info):
        """Adds the emblem of a state already known; otherwise asks, and the
        file is invalidated when the answer comes, so the host asks again."""
        path = local_path(file_info)
        if path is None:
            return
        self._files.put(path, file_info)
        name = emblem(self.link.state(path))
        if name:
            file_info.add_emblem(name)

    def file_items(self, files):
        """The Vessa submenu for one selected file; nothing for several."""
        return self._items_for(files[0]) if len(files) == 1 else []

    def background_items(self, folder):
        return self._items_for(folder)

    def _items_for(self, file_info):
        path = local_path(file_info)
        entries = self.link.menu(path) if path else None
        if not entries:
            return []
        submenu = self._host.Menu()
        for command, flags, text in entries:
            item = self._host.MenuItem(name="Vessa::" + command, label=text, sensitive="d" not in flags)
            item.connect("activate", self._activate, command, path)
            submenu.append_item(item)
        top = self._host.MenuItem(name="Vessa::menu", label="Vessa")
        top.set_submenu(submenu)
        return [top]

    def _activate(self, _item, command, path):
        self.link.command(command, path)

    # The host is told from an idle callback: never from inside one of its
    # own calls (a menu's wait reads answers), and once per path.

    def _changed(self, path):
        if path in self._files:
            self._dirty.add(path)
            self._schedule_flush()

    def _reset(self):
        self._dirty.update(self._files.keys())
        self._schedule_flush()

    def _schedule_flush(self):
        if self._dirty and not self._flush_source:
            self._flush_source = GLib.idle_add(self._flush)

    def _flush(self):
        self._flush_source = None
        dirty, self._dirty = self._dirty, set()
        for path in dirty:
            file_info = self._files.get(path)
            if file_info is not None:
                file_info.invalidate_extension_info()
        return False
