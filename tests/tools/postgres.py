"""A private PostgreSQL server for tests: initdb into a folder of its own,
a private port on 127.0.0.1 and the socket in that folder; as root, the
server runs as the postgres user. Start with start(), always stop with
stop()."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile

BIN = "/usr/lib/postgresql/15/bin/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    def __init__(self, durable=False):
        """`durable`: commits wait for the disk, as by default; tests turn
        that off, as they cut no power."""
        self.durable = durable
        self.base = tempfile.mkdtemp(prefix="tessel-pg-")
        self.data = os.path.join(self.base, "data")
        self.log = os.path.join(self.base, "server.log")
        self.port = free_port()
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("postgres")
            os.chown(self.base, self.user.pw_uid, self.user.pw_gid)
        self.running = False

    def _run(self, *args):
        def demote():
            if self.user is not None:
                os.setgroups([])
                os.setgid(self.user.pw_gid)
                os.setuid(self.user.pw_uid)
        r = subprocess.run(list(args), preexec_fn=demote, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        if r.returncode != 0:
            tail = ""
            if os.path.exists(self.log):
                with open(self.log) as f:
                    tail = f.read()[-3000:]
            raise RuntimeError("%s failed:\n%s%s%s" % (args[0], r.stdout, r.stderr, tail))

    def start(self):
        if not os.access(BIN + "initdb", os.X_OK):
            raise RuntimeError(BIN + "initdb is missing: scripts/install-deps installs postgresql")
        self._run(BIN + "initdb", "-D", self.data, "-U", "tessel", "--auth=trust", "-E", "UTF8",
                  "--locale=C", "--no-sync")
        self._run(BIN + "pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "-o",
                  "-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=50%s"
                  % (self.port, self.base, "" if self.durable else " -c fsync=off"), "start")
        self.running = True

    def stop(self):
        if self.running:
            self._run(BIN + "pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "60", "stop")
            self.running = False
        shutil.rmtree(self.base, ignore_errors=True)

    def url(self, db="postgres"):
        return "postgresql://tessel@127.0.0.1:%d/%s" % (self.port, db)

    def create_database(self, name):
        self.query("CREATE DATABASE %s" % name)
        return self.url(name)

    def query(self, sql, db="postgres"):
        """Rows of `sql` as lists of text, through psql."""
        r = subprocess.run(["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-d", self.url(db), "-c", sql], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError("psql: " + r.stderr)
        return [line.split("\t") for line in r.stdout.splitlines()]
