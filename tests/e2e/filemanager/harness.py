"""The real programs the file-manager tests run: vessa-service in a data
folder of its own and vessa-sync keeping one user folder in step with it,
each with a home and a runtime folder under one temporary folder."""

import os
import re
import shutil
import subprocess
import tempfile
import time

USER = "alice"
PASSWORD = "alice-pw"


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Service:
    """vessa-service on a free loopback port with one user."""

    def __init__(self, program, folder, serve_args=()):
        self.data = os.path.join(folder, "service")
        subprocess.run([program, "--data", self.data, "init"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([program, "--data", self.data, "adduser", USER, PASSWORD], check=True,
                       stdout=subprocess.DEVNULL)
        self.log = os.path.join(folder, "service.out")
        with open(self.log, "w") as out:
            self.process = subprocess.Popen([program, "--data", self.data, "serve", "--port", "0", *serve_args],
                                            stdout=out, stderr=subprocess.STDOUT)
        port = wait_for(self._port, 10)
        if not port:
            self.stop()
            with open(self.log) as log:
                raise RuntimeError("vessa-service did not start: " + log.read())
        self.auth_server = "http://127.0.0.1:%s/vorportal/LoginServlet" % port

    def _port(self):
        with open(self.log) as log:
            found = re.search(r"^listening on .*:(\d+)$", log.read(), re.M)
        return found.group(1) if found else None

    def stop(self):
        _end(self.process)


class Desktop:
    """One user's desktop session: a home, a runtime folder (where the
    client's socket lives) and the Vessa root with the user folder."""

    def __init__(self, folder):
        self.home = os.path.join(folder, "home")
        self.runtime = os.path.join(folder, "runtime")
        self.root = os.path.join(self.home, "Vessa")
        self.user_folder = os.path.join(self.root, USER)
        os.makedirs(self.user_folder)
        os.mkdir(self.runtime, 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "LANG": "C.UTF-8",
        }

    def path(self, *names):
        return os.path.join(self.user_folder, *names)

    def socket(self):
        return os.path.join(self.runtime, "vessa", "socket")


class Client:
    """vessa-sync keeping the desktop's user folder in step, until stop()."""

    def __init__(self, program, desktop, service, name="laptop", yes=True):
        self.log = os.path.join(desktop.home, "vessa-sync-%s.out" % name)
        env = dict(desktop.env, VESSA_PASSWORD=PASSWORD)
        for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if sanitizer in os.environ:
                env[sanitizer] = os.environ[sanitizer]
        with open(self.log, "a") as out:
            self.process = subprocess.Popen(
                [program, "--root", desktop.root, "--user", USER, "--host-name", name,
                 "--auth-server", service.auth_server] + (["--yes"] if yes else []),
                env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.log, errors="replace") as log:
            return log.read()

    def stop(self):
        _end(self.process)


def _end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Scene:
    """A temporary folder holding a service and a desktop; removed by close()."""

    def __init__(self, service_program, sync_program, serve_args=()):
        self.folder = tempfile.mkdtemp(prefix="vessa-fm-")
        self.sync_program = sync_program
        self.service = Service(service_program, self.folder, serve_args)
        self.desktop = Desktop(self.folder)
        self.clients = []

    def start_client(self, yes=True):
        """vessa-sync answering its questions OK, or Cancel without `yes`."""
        client = Client(self.sync_program, self.desktop, self.service, yes=yes)
        self.clients.append(client)
        return client

    def close(self):
        for client in self.clients:
            client.stop()
        self.service.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
