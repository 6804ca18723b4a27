"""Name lookups under floods: how long a good name waits, and whether it is refused, while clients flood the
proxy with names that never resolve. Everything stays on the loopback of a network namespace of its own.

    /usr/bin/python3 bench/proxy/lookups.py PROGRAM [--timeout T] [--seconds N] [--scenarios NAME...]

Run as root. It makes a network namespace whose only interface is loopback (`ip netns add`, loopback up) and
the files that `ip netns exec` puts over the system's inside it: /etc/netns/NAME/resolv.conf names a name
server on 127.0.0.1 with `options timeout:T attempts:1` (T = 2 s unless --timeout says otherwise: one resolver
time-out, kept short so that runs are), and /etc/netns/NAME/hosts gives good.test as 127.0.0.1. It then runs
itself again inside the namespace, where a UDP socket of its own on 127.0.0.1:53 reads every query and answers
none: a name outside the hosts file holds a lookup thread of the proxy for one time-out, then does not resolve.
The namespace and its folder are removed at the end, on failure too.

Inside, each scenario starts the proxy program (`PROGRAM --run-proxy --policy-json ...`) afresh, floods it,
and meanwhile a second client asks for good.test every 50 ms, by turns a plain GET over HTTP/1.1 and a SOCKS5
CONNECT, each on a connection of its own, to a small origin server of this script. For the good requests it
prints, per phase, how many were refused (a 400 or 503, or a SOCKS failure reply) and their wait (median and
max, from connecting to the answer's first line or the SOCKS reply); for the proxy, its peak threads and
resident set (/proc/PID/status every 20 ms); for the flood, how many of its names reached the name server.

Scenarios:
- h2_one_connection: one HTTP/2 connection opens 128 streams for names that never resolve, and nothing else
  runs: how many of its names reach the name server within half a time-out (its lookups in flight at once),
  how many streams are answered at once (refused: more than may wait), and when the last one is answered.
- h2_streams: 16 HTTP/2 connections keep 128 streams each open for distinct names that never resolve (a
  stream the proxy ends is opened again with a new name within 0.1 s) for N seconds (default 10), while the
  good requests run. Expected: none refused, each answered within one resolver time-out.
- socks_closed: 1,100 SOCKS5 connections, opened and greeted first, then each closed (FIN) right after its
  request for a distinct name that never resolves, from 16 threads; good requests before, during and after
  the flood (its first time-out after, and the next 2 s). Expected: none refused; after the flood, answered
  at once (within 0.1 s). Each expectation is printed as met or FALLS SHORT.
- connect_fin: the same with HTTP/1.1 CONNECT requests, each connection closed with FIN right after it;
  expected the same.
- h2_reset: the same with 1,100 HTTP/2 streams over 16 connections, each stream reset (CANCEL) right after
  its HEADERS (the two in separate writes).
- half_closed: 64 HTTP/1.1 clients each send a GET for good.test to an upstream that accepts, reads and never
  answers, and then end their side (shutdown for writing); prints when the proxy closed them, which should be
  the quiet time it allows a client that has ended its side (a minute: this scenario takes one), and how many
  more descriptors the proxy held halfway (a client's and its upstream's connection each) and after.
  Expected: closed after that minute, not before.

Runs under Debian's /usr/bin/python3 with python3-h2.
"""

import argparse
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

HOST = "127.0.0.1"
GOOD = "good.test"
NEVER = "never.test"  # the flood's names are NAME.never.test: not in the hosts file, so asked of the name server
SAMPLE_SECONDS = 0.02
PROBE_INTERVAL = 0.05
PROBE_TIMEOUT = 60
AT_ONCE = 0.1  # seconds: a good request answered within this waited for no lookup
FLOOD_REQUESTS = 1100
FLOOD_THREADS = 16
H2_CONNECTIONS, H2_STREAMS = 16, 128
HALF_CLOSED_CLIENTS = 64
# The quiet time the proxy allows a client that has ended its side (kQuietAfterClientEnd), in seconds.
QUIET_AFTER_CLIENT_END = 60
ALL_SCENARIOS = ["h2_one_connection", "h2_streams", "socks_closed", "connect_fin", "h2_reset", "half_closed"]


# ---- outside the namespace: make it, run inside it, remove it -----------------------------------------------

def run_outside(args, argv):
    if os.geteuid() != 0:
        sys.exit("lookups.py: run as root (it makes a network namespace)")
    name = f"tovel-lookups-{os.getpid()}"
    netns_etc = "/etc/netns"
    made_netns_etc = not os.path.isdir(netns_etc)
    folder = os.path.join(netns_etc, name)
    made_namespace = False
    # A SIGTERM ends the run as an exception, so that the clean-up below runs as well.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("lookups.py: terminated"))
    try:
        os.makedirs(folder)
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write(f"nameserver {HOST}\noptions timeout:{args.timeout} attempts:1\n")
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write(f"{HOST} localhost\n{HOST} {GOOD}\n")
        subprocess.run(["ip", "netns", "add", name], check=True)
        made_namespace = True
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        inner = subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__), "--inside"]
                               + argv)
        return inner.returncode
    finally:
        if made_namespace:
            # Whatever of ours still runs in it (the proxy, should the inner run have been killed) ends with it.
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", name], check=False)
        shutil.rmtree(folder, ignore_errors=True)
        if made_netns_etc:
            try:
                os.rmdir(netns_etc)
            except OSError:
                pass


# ---- inside the namespace: the silent name server, the origin, the proxy ------------------------------------

class SilentNameServer(threading.Thread):
    """Reads every query sent to 127.0.0.1:53 and answers none; remembers the names asked for."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind((HOST, 53))
        self.names, self.lock = set(), threading.Lock()

    def run(self):
        while True:
            query = self.sock.recv(65536)
            name = question_name(query)
            if name:
                with self.lock:
                    self.names.add(name)

    def asked(self, suffix):
        with self.lock:
            return sum(1 for n in self.names if n.endswith(suffix))


def question_name(query):
    """The name of a DNS query's first question (RFC 1035 4.1.2), lower case; None when it does not parse."""
    labels, at = [], 12
    while at < len(query):
        size = query[at]
        if size == 0:
            return ".".join(labels).lower()
        if size & 0xC0:
            return None
        labels.append(query[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return None


def listener():
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, 0))
    sock.listen(4096)
    return sock


def serve(handle):
    """A listener whose connections each get a thread running handle(conn); returns its port."""
    sock = listener()

    def accept_loop():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=guarded, args=(handle, conn), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return sock.getsockname()[1]


def guarded(handle, conn):
    try:
        handle(conn)
    except OSError:
        pass
    finally:
        conn.close()


def origin(conn):
    """Answers one request with "ok" and closes; a SOCKS5 client that only connects is closed when it leaves."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return
        data += piece
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


class SilentUpstream:
    """Accepts, reads and never answers, nor closes before `done` is set (the proxy passes its client's end on,
    and an upstream that closed then would end the request itself)."""

    def __init__(self):
        self.done = threading.Event()
        self.port = serve(self.handle)

    def handle(self, conn):
        while conn.recv(65536):
            pass
        self.done.wait()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                fields[key] = int(value.split()[0])
    return fields


class Sampler(threading.Thread):
    """The peaks of the process's threads and resident set while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.rss_kib, self.stop = pid, 0, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                fields = proc_status(self.pid)
            except OSError:
                return
            self.threads = max(self.threads, fields.get("Threads", 0))
            self.rss_kib = max(self.rss_kib, fields.get("VmRSS", 0))
            time.sleep(SAMPLE_SECONDS)


class Proxy:
    """The proxy program, started afresh for one scenario, with its peaks sampled."""

    def __init__(self, program):
        policy = {"allow": [HOST, "*.test"], "deny": []}
        self.process = subprocess.Popen(program + ["--run-proxy", "--policy-json", json.dumps(policy)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        words = self.process.stdout.readline().split()
        if len(words) != 3 or words[0] != b"OK":
            self.process.kill()
            raise RuntimeError(f"unexpected handshake {words!r}")
        self.http_port, self.socks_port = int(words[1]), int(words[2])
        self.base = proc_status(self.process.pid)
        self.sampler = Sampler(self.process.pid)
        self.sampler.start()

    def end(self):
        self.sampler.stop.set()
        self.sampler.join()
        self.process.kill()
        self.process.wait()

    def peaks(self):
        return (f"proxy: threads {self.base['Threads']} at start, {self.sampler.threads} at peak; resident "
                f"{self.base['VmRSS'] / 1024:.1f} MiB at start, {self.sampler.rss_kib / 1024:.1f} MiB at peak")


# ---- the good requests ----------------------------------------------------------------------------------------

def recv_exactly(sock, size):
    data = b""
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def socks5_request(host, port):
    name = host.encode()
    return b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def socks5_greet(sock):
    sock.sendall(b"\x05\x01\x00")
    if recv_exactly(sock, 2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 greeting refused")


def http_get_good(proxy, origin_port):
    """"answered", "refused" (400 or 503) or what else came; the answer's first line ends the wait."""
    with socket.create_connection((HOST, proxy.http_port), timeout=PROBE_TIMEOUT) as sock:
        sock.sendall(f"GET http://{GOOD}:{origin_port}/ HTTP/1.1\r\nHost: {GOOD}:{origin_port}\r\n"
                     "Connection: close\r\n\r\n".encode())
        line = b""
        while b"\r\n" not in line:
            piece = sock.recv(4096)
            if not piece:
                return "closed"
            line += piece
    status = line.split(b"\r\n")[0].split(b" ")
    code = int(status[1]) if len(status) > 1 and status[1].isdigit() else 0
    return "answered" if code == 200 else "refused" if code in (400, 503) else f"status {code}"


def socks_connect_good(proxy, origin_port):
    with socket.create_connection((HOST, proxy.socks_port), timeout=PROBE_TIMEOUT) as sock:
        socks5_greet(sock)
        sock.sendall(socks5_request(GOOD, origin_port))
        reply = recv_exactly(sock, 2)
    return "answered" if reply[1] == 0 else "refused"


class Prober(threading.Thread):
    """Asks for good.test every PROBE_INTERVAL, by turns over HTTP/1.1 and SOCKS5, each on a thread and
    connection of its own; records (kind, start, wait, outcome)."""

    KINDS = (("HTTP/1.1 GET", http_get_good), ("SOCKS5 CONNECT", socks_connect_good))

    def __init__(self, proxy, origin_port):
        super().__init__(daemon=True)
        self.proxy, self.origin_port = proxy, origin_port
        self.records, self.lock, self.stop, self.threads = [], threading.Lock(), threading.Event(), []

    def run(self):
        turn = 0
        while not self.stop.is_set():
            kind, ask = self.KINDS[turn % len(self.KINDS)]
            turn += 1
            t = threading.Thread(target=self.one, args=(kind, ask), daemon=True)
            t.start()
            self.threads.append(t)
            self.stop.wait(PROBE_INTERVAL)

    def one(self, kind, ask):
        start = time.monotonic()
        try:
            outcome = ask(self.proxy, self.origin_port)
        except (OSError, ConnectionError) as error:
            outcome = f"error {type(error).__name__}"
        with self.lock:
            self.records.append((kind, start, time.monotonic() - start, outcome))

    def finish(self):
        self.stop.set()
        self.join()
        for t in self.threads:
            t.join(PROBE_TIMEOUT + 5)

    def report(self, phases):
        """One line per phase and kind: asked, refused, other failures, median and max wait."""
        print(f"  {'good requests':34} {'asked':>5} {'refused':>7} {'failed':>6} {'median s':>9} {'max s':>7}")
        for label, begin, end in phases:
            for kind, _ in self.KINDS:
                rows = [r for r in self.records if r[0] == kind and begin <= r[1] < end]
                if not rows:
                    continue
                waits = [r[2] for r in rows]
                refused = sum(1 for r in rows if r[3] == "refused")
                failed = [r[3] for r in rows if r[3] not in ("answered", "refused")]
                print(f"  {label + ', ' + kind:34} {len(rows):5} {refused:7} {len(failed):6} "
                      f"{statistics.median(waits):9.3f} {max(waits):7.3f}"
                      + (f"   ({', '.join(sorted(set(failed)))})" if failed else ""))

    def all_answered(self, begin=0.0, end=float("inf")):
        return all(r[3] == "answered" for r in self.records if begin <= r[1] < end)

    def longest_wait(self, begin=0.0, end=float("inf")):
        return max((r[2] for r in self.records if begin <= r[1] < end), default=0.0)


def count_by_status(answers):
    counts = {}
    for status, _ in answers.values():
        counts[status] = counts.get(status, 0) + 1
    return ", ".join(f"{n} answered {s}" for s, n in sorted(counts.items()))


def expect(text, met):
    print(f"  expected: {text}: {'met' if met else 'FALLS SHORT'}")


# ---- the floods -----------------------------------------------------------------------------------------------

def h2_client(port):
    sock = socket.create_connection((HOST, port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_get(conn, authority):
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", "/")],
                      end_stream=True)
    return stream


class H2StreamFlood(threading.Thread):
    """H2_CONNECTIONS connections that keep H2_STREAMS streams each open, every one a GET for a name of its own
    that never resolves; a stream the proxy ends is opened again, with a new name, within 0.1 s."""

    def __init__(self, port, tag):
        super().__init__(daemon=True)
        self.port, self.tag, self.stop = port, tag, threading.Event()
        self.opened, self.statuses, self.resets, self.dead = 0, {}, 0, 0
        self.ready = threading.Event()

    def fill(self, conn):
        while conn.open_outbound_streams < H2_STREAMS:
            h2_get(conn, f"{self.tag}{self.opened}.{NEVER}:80")
            self.opened += 1

    def run(self):
        selector = selectors.DefaultSelector()
        clients = [h2_client(self.port) for _ in range(H2_CONNECTIONS)]
        for sock, conn in clients:
            self.fill(conn)
            sock.sendall(conn.data_to_send())
            selector.register(sock, selectors.EVENT_READ, conn)
        self.ready.set()
        next_fill = time.monotonic() + 0.1
        while not self.stop.is_set() and len(selector.get_map()) > 0:
            for key, _ in selector.select(timeout=0.05):
                sock, conn = key.fileobj, key.data
                try:
                    data = sock.recv(1 << 20)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(sock)
                    self.dead += 1
                    continue
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = dict(event.headers).get(":status", "?")
                        self.statuses[status] = self.statuses.get(status, 0) + 1
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamReset):
                        self.resets += 1
                sock.sendall(conn.data_to_send())
            if time.monotonic() >= next_fill:
                next_fill = time.monotonic() + 0.1
                for key in list(selector.get_map().values()):
                    self.fill(key.data)
                    key.fileobj.sendall(key.data.data_to_send())
        for sock, _ in clients:
            sock.close()

    def summary(self):
        answers = ", ".join(f"{n} answered {s}" for s, n in sorted(self.statuses.items()))
        return (f"flood: {self.opened} streams opened ({answers}; {self.resets} reset by the proxy; "
                f"{self.dead} connections closed by it)")


class GivenUpFlood:
    """FLOOD_REQUESTS requests for names of their own that never resolve, each given up right after it is sent.
    Its connections are opened first (prepare), so that the flood is the requests alone, sent as fast as
    FLOOD_THREADS threads go: the proxy's listen queue is short, and connections opened at full speed would
    pace the flood by the second a client waits to retry a connection the queue had no room for."""

    def __init__(self, proxy, tag):
        self.proxy, self.tag, self.failures, self.lock = proxy, tag, 0, threading.Lock()

    def failed(self):
        with self.lock:
            self.failures += 1

    def prepare(self):
        self.connections = [None] * FLOOD_REQUESTS
        self.in_threads(self.open_one, range(FLOOD_REQUESTS))

    def open_one(self, i):
        self.connections[i] = self.open()

    def run(self):
        self.in_threads(lambda i: self.give_up(self.connections[i], f"{self.tag}{i}.{NEVER}"),
                        range(FLOOD_REQUESTS))
        return self.failures

    def in_threads(self, work, items):
        def one_thread(index):
            for i in items[index::FLOOD_THREADS]:
                try:
                    work(i)
                except (OSError, ConnectionError, h2.exceptions.ProtocolError):
                    self.failed()

        threads = [threading.Thread(target=one_thread, args=(i,), daemon=True) for i in range(FLOOD_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


class SocksClosedFlood(GivenUpFlood):
    """SOCKS5 connections, greeted beforehand, each closed (FIN) right after its CONNECT request."""

    def open(self):
        sock = socket.create_connection((HOST, self.proxy.socks_port))
        socks5_greet(sock)
        return sock

    def give_up(self, sock, name):
        with sock:
            sock.sendall(socks5_request(name, 443))


class ConnectFinFlood(GivenUpFlood):
    """HTTP/1.1 connections, each closed (FIN) right after its CONNECT request."""

    def open(self):
        return socket.create_connection((HOST, self.proxy.http_port))

    def give_up(self, sock, name):
        with sock:
            sock.sendall(f"CONNECT {name}:443 HTTP/1.1\r\nHost: {name}:443\r\n\r\n".encode())


class H2ResetFlood(GivenUpFlood):
    """HTTP/2 streams over FLOOD_THREADS connections (one thread each), each a GET reset (CANCEL) in a write of
    its own right after its HEADERS."""

    def prepare(self):
        self.connections = [None] * FLOOD_THREADS
        self.in_threads(self.open_one, range(FLOOD_THREADS))

    def open(self):
        sock, conn = h2_client(self.proxy.http_port)
        sock.setblocking(False)
        return sock, conn

    def run(self):
        def one_connection(index):
            sock, conn = self.connections[index]
            for i in range(index, FLOOD_REQUESTS, FLOOD_THREADS):
                try:
                    stream = h2_get(conn, f"{self.tag}{i}.{NEVER}:80")
                    send_all(sock, conn.data_to_send())
                    conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                    send_all(sock, conn.data_to_send())
                    drain_h2(sock, conn)
                except (OSError, ConnectionError, h2.exceptions.ProtocolError):
                    self.failed()

        self.in_threads(one_connection, range(FLOOD_THREADS))
        for sock, _ in self.connections:
            sock.close()
        return self.failures


def send_all(sock, data):
    while data:
        try:
            data = data[sock.send(data):]
        except BlockingIOError:
            time.sleep(0.001)


def drain_h2(sock, conn):
    """Takes what the proxy has sent (SETTINGS, answers to streams it had begun) without waiting."""
    while True:
        try:
            data = sock.recv(1 << 20)
        except BlockingIOError:
            return
        if not data:
            raise ConnectionError("closed")
        conn.receive_data(data)
        send_all(sock, conn.data_to_send())


# ---- the scenarios --------------------------------------------------------------------------------------------

class Bench:
    def __init__(self, program, seconds, timeout):
        self.program, self.seconds, self.timeout = program, seconds, timeout
        self.name_server = SilentNameServer()
        self.name_server.start()
        self.origin_port = serve(origin)
        self.runs = 0

    def check_resolver(self):
        """The namespace's resolver as the proxy will find it: good.test from the hosts file at once, any other
        name unanswered for one time-out, which is kept as the time-out seen."""
        with open("/etc/resolv.conf") as f:
            if f"nameserver {HOST}" not in f.read():
                raise RuntimeError("the namespace's resolv.conf is not in place")
        start = time.monotonic()
        good = socket.getaddrinfo(GOOD, 80, type=socket.SOCK_STREAM)
        good_seconds = time.monotonic() - start
        if {a[4][0] for a in good} != {HOST}:
            raise RuntimeError(f"{GOOD} resolves to {good!r}")
        start = time.monotonic()
        try:
            socket.getaddrinfo(f"check.{NEVER}", 80, type=socket.SOCK_STREAM)
            raise RuntimeError(f"check.{NEVER} resolved")
        except socket.gaierror:
            pass
        never_seconds = time.monotonic() - start
        if self.name_server.asked(f"check.{NEVER}") == 0 or self.name_server.asked(GOOD) != 0:
            raise RuntimeError("the name server did not see the queries it should have")
        print(f"resolver: {GOOD} from the hosts file in {good_seconds * 1000:.1f} ms; a name that is not "
              f"there fails after {never_seconds:.2f} s (timeout:{self.timeout} attempts:1, never answered)")
        self.resolver_seconds = never_seconds

    def h2_streams(self, proxy):
        flood = H2StreamFlood(proxy.http_port, self.tag)
        flood.start()
        flood.ready.wait(30)
        time.sleep(0.5)  # the waiting room fills
        prober = Prober(proxy, self.origin_port)
        begin = time.monotonic()
        prober.start()
        time.sleep(self.seconds)
        prober.finish()
        flood.stop.set()
        flood.join()
        print("  " + flood.summary() + f"; {self.name_server.asked('.' + NEVER) - self.asked_before} names "
              "reached the name server")
        prober.report([("during", begin, float("inf"))])
        expect("none refused", prober.all_answered())
        expect(f"each answered within one resolver time-out ({self.resolver_seconds:.2f} s)",
               prober.longest_wait() <= self.resolver_seconds + AT_ONCE)

    def h2_one_connection(self, proxy):
        sock, conn = h2_client(proxy.http_port)
        with sock:
            for i in range(H2_STREAMS):
                h2_get(conn, f"{self.tag}{i}.{NEVER}:80")
            sock.sendall(conn.data_to_send())
            start = time.monotonic()
            sock.settimeout(0.05)
            answers, early = {}, None  # stream: (status, seconds)
            while len(answers) < H2_STREAMS and time.monotonic() - start < 10 * H2_STREAMS * self.timeout:
                if early is None and time.monotonic() - start >= self.timeout / 2:
                    early = (self.name_server.asked("." + NEVER) - self.asked_before, count_by_status(answers))
                try:
                    data = sock.recv(1 << 20)
                except socket.timeout:
                    continue
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        answers[event.stream_id] = (dict(event.headers).get(":status", "?"), time.monotonic() - start)
                    elif isinstance(event, h2.events.StreamReset):
                        answers[event.stream_id] = ("reset", time.monotonic() - start)
                sock.sendall(conn.data_to_send())
        last = max((t for _, t in answers.values()), default=0.0)
        print(f"  one HTTP/2 connection, {H2_STREAMS} streams for names that never resolve: after half a time-out "
              f"{early[0]} names had reached the name server, and of its streams {early[1] or 'none'}; all "
              f"{len(answers)} answered after {last:.1f} s ({count_by_status(answers)})")

    def given_up(self, proxy, flood):
        flood.prepare()
        prober = Prober(proxy, self.origin_port)
        begin = time.monotonic()
        prober.start()
        time.sleep(0.5)
        flood_begin = time.monotonic()
        failures = flood.run()
        flood_end = time.monotonic()
        time.sleep(self.timeout + 2)
        prober.finish()
        print(f"  flood: {FLOOD_REQUESTS} requests in {flood_end - flood_begin:.2f} s ({failures} could not be "
              f"sent); {self.name_server.asked('.' + NEVER) - self.asked_before} names reached the name server")
        prober.report([("before", begin, flood_begin), ("during", flood_begin, flood_end),
                       (f"0-{self.timeout} s after", flood_end, flood_end + self.timeout),
                       (f"{self.timeout}-{self.timeout + 2} s after", flood_end + self.timeout, float("inf"))])
        expect("none refused", prober.all_answered())
        expect(f"after the flood, answered at once (within {AT_ONCE} s)",
               prober.longest_wait(flood_end) <= AT_ONCE)

    def socks_closed(self, proxy):
        self.given_up(proxy, SocksClosedFlood(proxy, self.tag))

    def connect_fin(self, proxy):
        self.given_up(proxy, ConnectFinFlood(proxy, self.tag))

    def h2_reset(self, proxy):
        self.given_up(proxy, H2ResetFlood(proxy, self.tag))

    def half_closed(self, proxy):
        upstream = SilentUpstream()
        closed_after, lock = [], threading.Lock()
        before = open_descriptors(proxy.process.pid)

        def client():
            with socket.create_connection((HOST, proxy.http_port)) as sock:
                sock.settimeout(600)
                sock.sendall(f"GET http://{GOOD}:{upstream.port}/ HTTP/1.1\r\nHost: {GOOD}\r\n\r\n".encode())
                sock.shutdown(socket.SHUT_WR)
                start = time.monotonic()
                answer = b""
                try:
                    while piece := sock.recv(65536):
                        answer += piece
                except OSError:
                    pass
                with lock:
                    closed_after.append((time.monotonic() - start, answer.split(b"\r\n")[0].decode(errors="replace")))

        threads = [threading.Thread(target=client, daemon=True) for _ in range(HALF_CLOSED_CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(30)
        halfway = open_descriptors(proxy.process.pid) - before
        for t in threads:
            t.join(600)
        time.sleep(0.5)
        after = open_descriptors(proxy.process.pid) - before
        upstream.done.set()
        waits = [w for w, _ in closed_after]
        answers = sorted({a or "nothing" for _, a in closed_after})
        print(f"  {HALF_CLOSED_CLIENTS} clients ended their side after a GET to a silent upstream: the proxy held "
              f"{halfway} more descriptors after 30 s, {after} once it had closed them; closed after "
              f"{min(waits):.2f} s (median {statistics.median(waits):.2f}, max {max(waits):.2f}), answered: "
              f"{'; '.join(answers)}")
        # Within half a second either way: the proxy's minute runs from the last bytes it moved, which may come a
        # little before or after the client's end as seen here.
        expect(f"closed after the quiet time ({QUIET_AFTER_CLIENT_END} s)",
               len(waits) == HALF_CLOSED_CLIENTS and QUIET_AFTER_CLIENT_END - 0.5 <= min(waits)
               and max(waits) <= QUIET_AFTER_CLIENT_END + 0.5)

    def run(self, name):
        print(f"{name}:", flush=True)
        self.runs += 1
        self.tag = f"r{self.runs}-"  # each run's names are its own
        self.asked_before = self.name_server.asked("." + NEVER)
        proxy = Proxy(self.program)
        try:
            getattr(self, name)(proxy)
        finally:
            proxy.end()
        print("  " + proxy.peaks(), flush=True)


def run_inside(args):
    # Thousands of connections, each a descriptor here and one in the proxy.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(args.program, args.seconds, args.timeout)
    bench.check_resolver()
    for name in args.scenarios or ALL_SCENARIOS:
        bench.run(name)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", nargs="+")
    parser.add_argument("--timeout", type=int, default=2, help="the resolver's time-out, in seconds")
    parser.add_argument("--seconds", type=float, default=10, help="how long h2_streams asks for good.test")
    parser.add_argument("--scenarios", nargs="+", choices=ALL_SCENARIOS, help="only these scenarios")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    argv = sys.argv[1:]
    args = parser.parse_args(argv)
    if args.inside:
        return run_inside(args)
    return run_outside(args, argv)


if __name__ == "__main__":
    sys.exit(main())
