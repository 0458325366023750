"""A private RabbitMQ node for tests: its own node name, ports (AMQP, TLS,
distribution, epmd), data, logs, configuration, Erlang cookie and plugin
list under one directory, so that it neither needs nor touches the
system's service. Runs as any user, root included. Cluster is three such
nodes (or more) that share an epmd and a cookie and form one cluster."""

import hashlib
import base64
import json
import os
import secrets
import signal
import socket
import subprocess
import threading
import time

SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
CTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"
START_SECONDS = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_hash(password):
    """The broker's salted SHA-256 password hash, as definitions carry it."""
    salt = secrets.token_bytes(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


class Broker:
    """Start with start(), always stop with stop()."""

    def __init__(self, base, tls=None, users=None, node=None, epmd_port=None, cookie=None,
                 join=None):
        """`tls`: dict of cacert, cert, key paths for a TLS listener.
        `users`: {name: (password, permission regex)} besides guest, who
        may do anything. `node`, `epmd_port`, `cookie`: given for the
        nodes of a cluster (the epmd is then the cluster's to stop);
        `join`: the node name of a cluster this one joins when it first
        boots."""
        self.base = base
        self.tls = tls
        self.users = users or {}
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.own_epmd = epmd_port is None
        self.epmd_port = epmd_port or free_port()
        self.dist_port = free_port()
        self.node = node or "tessel-test-%d@localhost" % os.getpid()
        self.cookie = cookie or secrets.token_hex(16).upper()
        self.join = join
        self.proc = None
        self.log = os.path.join(base, "server.log")
        os.makedirs(base, exist_ok=True)

    def url(self, user="guest", password="guest", tls=False, host="127.0.0.1"):
        scheme, port = ("amqps", self.tls_port) if tls else ("amqp", self.port)
        return "%s://%s:%s@%s:%d/" % (scheme, user, password, host, port)

    def _configure(self):
        home = os.path.join(self.base, "home")
        os.makedirs(home, exist_ok=True)
        # The node and its command-line tools must share a cookie; a fresh
        # one here keeps root's (or the service's) out of it.
        cookie = os.path.join(home, ".erlang.cookie")
        with open(cookie, "w") as f:
            f.write(self.cookie)
        os.chmod(cookie, 0o400)
        plugins = os.path.join(self.base, "enabled_plugins")
        with open(plugins, "w") as f:
            f.write("[rabbitmq_consistent_hash_exchange].\n")
        users = [{"name": "guest", "password_hash": password_hash("guest"),
                  "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": "administrator"}]
        permissions = [{"user": "guest", "vhost": "/", "configure": ".*", "write": ".*",
                        "read": ".*"}]
        for name, (password, regex) in self.users.items():
            users.append({"name": name, "password_hash": password_hash(password),
                          "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ""})
            permissions.append({"user": name, "vhost": "/", "configure": regex, "write": regex,
                                "read": regex})
        definitions = os.path.join(self.base, "definitions.json")
        with open(definitions, "w") as f:
            json.dump({"users": users, "vhosts": [{"name": "/"}], "permissions": permissions}, f)
        conf = [
            "listeners.tcp.default = 127.0.0.1:%d" % self.port,
            "load_definitions = %s" % definitions,
            "log.file.level = warning",
            "log.console = false",
        ]
        if self.join:
            conf += ["cluster_formation.peer_discovery_backend = classic_config",
                     "cluster_formation.classic_config.nodes.1 = %s" % self.join]
        if self.tls:
            conf += [
                "listeners.ssl.default = 127.0.0.1:%d" % self.tls_port,
                "ssl_options.cacertfile = %s" % self.tls["cacert"],
                "ssl_options.certfile = %s" % self.tls["cert"],
                "ssl_options.keyfile = %s" % self.tls["key"],
                "ssl_options.verify = verify_peer",
                "ssl_options.fail_if_no_peer_cert = false",
            ]
        config = os.path.join(self.base, "rabbitmq.conf")
        with open(config, "w") as f:
            f.write("\n".join(conf) + "\n")
        env_file = os.path.join(self.base, "rabbitmq-env.conf")
        open(env_file, "w").close()
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "ERL_EPMD_PORT": str(self.epmd_port),
            "ERL_EPMD_ADDRESS": "127.0.0.1",
            "RABBITMQ_CONF_ENV_FILE": env_file,
            "RABBITMQ_CONFIG_FILE": config,
            "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(self.base, "advanced.config"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": plugins,
            "RABBITMQ_MNESIA_BASE": os.path.join(self.base, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(self.base, "log"),
            "RABBITMQ_PID_FILE": os.path.join(self.base, "rabbitmq.pid"),
        })
        return env

    def start(self):
        if not os.access(SERVER, os.X_OK):
            raise RuntimeError("%s is missing: scripts/install-deps installs rabbitmq-server"
                               % SERVER)
        env = self._configure()
        self.env = env
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([SERVER], env=env, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True,
                                         cwd=self.base)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("rabbitmq-server ended with status %d:\n%s"
                                   % (self.proc.returncode, self.log_tail()))
            if self._speaks_amqp():
                return
            time.sleep(0.3)
        raise RuntimeError("rabbitmq-server did not answer within %d s:\n%s"
                           % (START_SECONDS, self.log_tail()))

    def ctl(self, *args):
        """Runs rabbitmqctl against this node; gives its standard output."""
        r = subprocess.run([CTL, *args], env=self.env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError("rabbitmqctl %s: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def _speaks_amqp(self):
        # The broker answers the protocol header with its connection.start
        # once it is booted, not merely listening.
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"AMQP\x00\x00\x09\x01")
                return s.recv(8)[:1] == b"\x01"
        except OSError:
            return False

    def log_tail(self):
        text = ""
        for d, _, files in os.walk(self.base):
            for name in files:
                if name.endswith(".log"):
                    with open(os.path.join(d, name), errors="replace") as f:
                        text += "--- %s\n%s" % (name, f.read()[-3000:])
        return text

    def kill(self):
        """Ends the node at once, as a lost host would: its clients'
        connections break, the other nodes of a cluster see it go."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.own_epmd:
            stop_epmd(self.epmd_port)
        self.proc = None


def stop_epmd(port):
    # A node starts its own epmd on the private port; it outlives the node
    # unless told.
    subprocess.run(["epmd", "-port", str(port), "-kill"], capture_output=True,
                   env=dict(os.environ, ERL_EPMD_PORT=str(port)), timeout=30)


class Cluster:
    """`size` nodes on 127.0.0.1 that form one cluster: each with its own
    node name, ports and data, all with one cookie and one private epmd.
    Start with start(), always stop with stop()."""

    def __init__(self, base, size=3, users=None):
        epmd, cookie = free_port(), secrets.token_hex(16).upper()
        names = ["tessel-test-%d-%d@localhost" % (os.getpid(), i) for i in range(1, size + 1)]
        self.epmd_port = epmd
        self.nodes = [Broker(os.path.join(base, "node%d" % i), users=users, node=name,
                             epmd_port=epmd, cookie=cookie, join=names[0] if i > 1 else None)
                      for i, name in enumerate(names, 1)]

    def start(self):
        """The first node, then the others at once, which join it."""
        self.nodes[0].start()
        errors = []

        def start(node):
            try:
                node.start()
            except Exception as e:  # reported below, with the others'
                errors.append(e)
        threads = [threading.Thread(target=start, args=(n,)) for n in self.nodes[1:]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        deadline = time.monotonic() + START_SECONDS
        while len(self.running()) < len(self.nodes):
            if time.monotonic() > deadline:
                raise RuntimeError("the nodes did not form one cluster: %s" % self.running())
            time.sleep(0.5)

    def running(self, via=0):
        status = json.loads(self.nodes[via].ctl("cluster_status", "--formatter", "json"))
        return status.get("running_nodes", [])

    def urls(self, nodes=None, user="guest", password="guest"):
        """--broker for the nodes (all by default), in the order given."""
        return ",".join(self.nodes[i].url(user, password)
                        for i in (range(len(self.nodes)) if nodes is None else nodes))

    def stop(self):
        for n in self.nodes:
            n.stop()
        stop_epmd(self.epmd_port)
