#!/usr/bin/python3
"""Hostile peers for the robustness tests: run only inside a test's network
namespace (tools/lan/lan.py), never on a real network.

    hostile_peer.py respond --interface IF --config FILE [--log FILE]
        An mDNS responder for controllers whose names may hold any bytes
        (63-label names, invalid UTF-8, markup), plus HTTP servers that
        misbehave. Prints "ready" once every socket is open, then runs until
        killed.

    hostile_peer.py flood --interface IF --seconds S [--rate N] [--kinds K,K]
        Sends malformed and oversized mDNS responses for S seconds, N
        datagrams a second, to the group 224.0.0.251:5353 and to every query
        socket it hears asking (source address and port of each question).
        --kinds limits the kinds sent (default: the malformed ones; see
        KINDS). Prints "ready" once its socket is open, and one JSON line of
        counts when done.

    hostile_peer.py offlink --targets FILE --seconds S [--rate N]
        From a host beyond a router: sends well-formed controller answers
        (instances "Offlink-N") by unicast to every "IP:PORT" line of FILE,
        which it reads again ten times a second (the test writes the
        program's current query sockets there, and its port 5353). Prints
        "ready", and one JSON line of counts when done.

Texts in the config are JSON strings whose lone surrogates U+DC80..U+DCFF
stand for raw bytes 0x80..0xFF (Python's "surrogateescape"), so that invalid
UTF-8 can be written in JSON.

Config: {"devices": [DEVICE...], "swarms": [SWARM...], "http": [SERVER...]}
  DEVICE: {"service": "tavorinex"|"wled", "instance": TEXT or [TEXT...] (the
           labels before the service), "host": [TEXT...] (labels, "local"
           included), "ip": "A.B.C.D", "port": N, "txt": [TEXT...]}
  SWARM:  {"service": ..., "prefix": TEXT, "count": N, "host": [TEXT...],
           "ip": "A.B.C.D", "port": N}: N instances PREFIX0, PREFIX1...
           of one server, answered packed (PTR and SRV records with name
           compression, and the host's A record) in datagrams of at most
           1400 bytes, paced so that a receiver's buffer keeps up.
  SERVER: {"ip": "A.B.C.D", "port": N, "mode": MODE, "body": TEXT}
  MODE:   "body"     200 with `body` and its Content-Length
          "endless"  a JSON array that never ends
          "drip"     one byte every 100 ms, forever
          "huge"     an unknown member holding a 32 MiB string, then silence
          "deep"     100000 nested arrays inside a member
          "redirect" 302 to the same address, forever
          "bighead"  a 20 KiB header block, then a document; then silence
  A SERVER with "location" answers 302 to it instead, whatever its mode.
The log gets one JSON line per HTTP connection when it ends:
{"ip", "port", "mode", "start", "end" (Unix seconds), "sent" (body bytes),
"closed_by_peer" (bool)}.
"""
import argparse
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time

GROUP = "224.0.0.251"
PORT = 5353
PTR, TXT, SRV, A, ANY = 12, 16, 33, 1, 255
FLUSH = 0x8000


def raw(text):
    return text.encode("utf-8", "surrogateescape")


def encode_labels(labels):
    out = b""
    for label in labels:
        b = raw(label) if isinstance(label, str) else label
        out += bytes([len(b)]) + b
    return out + b"\0"


def record(name, rtype, data, ttl=120, rclass=1 | FLUSH):
    return name + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def response(answers, additionals=(), qd=0, an=None, ns=0, ar=None, flags=0x8400):
    an = len(answers) if an is None else an
    ar = len(additionals) if ar is None else ar
    return struct.pack("!HHHHHH", 0, flags, qd, an, ns, ar) + b"".join(answers) + b"".join(additionals)


def service_labels(service):
    return ["_" + service, "_tcp", "local"]


def lower(b):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in b)


def read_questions(data):
    """(name bytes lowered, qtype) of each question of a query; [] otherwise."""
    if len(data) < 12:
        return []
    flags, qd = struct.unpack("!HH", data[2:6])
    if flags & 0x8000:
        return []
    out = []
    off = 12
    for _ in range(qd):
        labels, hops, pos, end = [], 0, off, None
        while True:
            if pos >= len(data) or hops > 128:
                return out
            n = data[pos]
            if n >= 0xC0:
                if pos + 1 >= len(data):
                    return out
                if end is None:
                    end = pos + 2
                pos = ((n & 0x3F) << 8) | data[pos + 1]
                hops += 1
                continue
            if n == 0:
                pos += 1
                break
            labels.append(data[pos + 1:pos + 1 + n])
            pos += 1 + n
            hops += 1
        off = end if end is not None else pos
        if off + 4 > len(data):
            return out
        qtype = struct.unpack("!H", data[off:off + 2])[0]
        off += 4
        out.append((lower(b".".join(labels)), qtype))
    return out


def mdns_socket(interface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    s.bind(("", PORT))
    index = socket.if_nametoindex(interface)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("=4s4si", socket.inet_aton(GROUP), bytes(4), index))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("=4s4si", socket.inet_aton(GROUP), bytes(4), index))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 21)
    return s


# ---- the responder -------------------------------------------------------


class Device:
    def __init__(self, d):
        inst = d["instance"]
        self.service = d.get("service", "tavorinex")
        self.inst_labels = [inst] if isinstance(inst, str) else list(inst)
        self.svc = encode_labels(service_labels(self.service))
        self.name = encode_labels(self.inst_labels + service_labels(self.service))
        self.host_labels = d.get("host", ["host", "local"])
        self.host = encode_labels(self.host_labels)
        self.ip = socket.inet_aton(d["ip"])
        self.port = d.get("port", 80)
        txt = b"".join(bytes([len(raw(t))]) + raw(t) for t in d.get("txt", []))
        self.txt = txt or b"\0"
        self.key = lower(b".".join(raw(x) for x in self.inst_labels + service_labels(self.service)))
        self.host_key = lower(b".".join(raw(x) for x in self.host_labels))

    def answer(self):
        return response(
            [record(self.svc, PTR, self.name, rclass=1)],
            [record(self.name, SRV, struct.pack("!HHH", 0, 0, self.port) + self.host),
             record(self.name, TXT, self.txt), record(self.host, A, self.ip)])


class Swarm:
    """Many instances of one server, answered many to a datagram."""

    def __init__(self, d):
        self.service = d.get("service", "wled")
        self.svc_key = lower(b"_" + self.service.encode() + b"._tcp.local")
        self.labels = [raw(d["prefix"] + str(i)) for i in range(d["count"])]
        self.keys = {lower(label + b"." + self.svc_key): i for i, label in enumerate(self.labels)}
        self.host_labels = d.get("host", ["swarm", "local"])
        self.host_key = lower(b".".join(raw(x) for x in self.host_labels))
        self.ip = socket.inet_aton(d["ip"])
        self.port = d.get("port", 80)
        self.everyone = self.pack(range(len(self.labels)))

    def pack(self, indices):
        """Answers for `indices`: datagrams of PTR and SRV records, each
        name after the first a pointer, and the host's A record."""
        out, indices = [], list(indices)
        while indices:
            msg = bytearray(12)
            svc_at = host_at = None
            count = 0
            while indices and len(msg) < 1300:
                i = indices.pop(0)
                # PTR: owner the service name, target the instance label
                # followed by a pointer to the service name.
                if svc_at is None:
                    svc_at = len(msg)
                    msg += encode_labels(service_labels(self.service))
                else:
                    msg += struct.pack("!H", 0xC000 | svc_at)
                target = bytes([len(self.labels[i])]) + self.labels[i] + struct.pack("!H", 0xC000 | svc_at)
                msg += struct.pack("!HHIH", PTR, 1, 120, len(target))
                inst_at = len(msg)
                msg += target
                # SRV: owner the instance name, target the host name.
                msg += struct.pack("!H", 0xC000 | inst_at)
                if host_at is None:
                    host = encode_labels(self.host_labels)
                    data = struct.pack("!HHH", 0, 0, self.port)
                    msg += struct.pack("!HHIH", SRV, 1 | FLUSH, 120, len(data) + len(host)) + data
                    host_at = len(msg)
                    msg += host
                else:
                    data = struct.pack("!HHH", 0, 0, self.port) + struct.pack("!H", 0xC000 | host_at)
                    msg += struct.pack("!HHIH", SRV, 1 | FLUSH, 120, len(data)) + data
                count += 1
            msg += struct.pack("!H", 0xC000 | host_at) + struct.pack("!HHIH", A, 1 | FLUSH, 120, 4) + self.ip
            struct.pack_into("!HHHHHH", msg, 0, 0, 0x8400, 0, 2 * count + 1, 0, 0)
            out.append(bytes(msg))
        return out

    def answers(self, names):
        """The datagrams answering the questions `names`."""
        chosen = set()
        for name, qtype in names:
            if qtype in (PTR, ANY) and name == self.svc_key:
                return self.everyone
            if qtype in (SRV, ANY) and name in self.keys:
                chosen.add(self.keys[name])
            elif qtype in (A, ANY) and name == self.host_key and not chosen:
                chosen.add(0)
        return self.pack(sorted(chosen))


def respond_mdns(sock, devices, swarms=()):
    while True:
        data, (src, port) = sock.recvfrom(9000)
        names = read_questions(data)
        dest = (src, port) if port != PORT else (GROUP, PORT)
        for swarm in swarms:
            for msg in swarm.answers(names):
                try:
                    sock.sendto(msg, dest)
                except OSError:
                    pass
                time.sleep(0.002)
        chosen = []
        for name, qtype in names:
            for d in devices:
                hit = (qtype in (PTR, ANY) and name == lower(b"_" + d.service.encode() + b"._tcp.local")) or \
                      (qtype in (SRV, TXT, ANY) and name == d.key) or (qtype in (A, ANY) and name == d.host_key)
                if hit and d not in chosen:
                    chosen.append(d)
        for d in chosen:
            try:
                sock.sendto(d.answer(), dest)
            except OSError:
                pass


class HttpServer:
    def __init__(self, conf, log):
        self.conf, self.log = conf, log
        self.mode = conf["mode"]
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((conf["ip"], conf["port"]))
        self.listener.listen(64)

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        start, sent, closed = time.time(), 0, False
        try:
            conn.settimeout(10)
            req = b""
            while b"\r\n\r\n" not in req and len(req) < 16384:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                req += chunk
            conn.settimeout(None)
            sent, closed = self.reply(conn)
        except OSError:
            closed = True
        finally:
            end = time.time()
            conn.close()
            if self.log:
                line = json.dumps({"ip": self.conf["ip"], "port": self.conf["port"], "mode": self.mode,
                                   "start": start, "end": end, "sent": sent, "closed_by_peer": closed})
                with self.lock, open(self.log, "a") as f:
                    f.write(line + "\n")

    def reply(self, conn):
        """Sends the reply of this server's mode; returns (body bytes sent,
        whether the client closed first)."""
        sent = 0
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        try:
            if self.mode == "body":
                body = raw(self.conf["body"])
                conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                return len(body), False
            if self.conf.get("location"):
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + self.conf["location"].encode() +
                             b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return 0, False
            if self.mode == "bighead":
                body = b'{"name":"Bighead","ver":"9.9.9"}'
                pad = b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * 1000) for i in range(20))
                conn.sendall(head + pad + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                while conn.recv(4096):
                    pass
                return len(body), True
            if self.mode == "redirect":
                where = f"http://{self.conf['ip']}:{self.conf['port']}/json/info"
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + where.encode() +
                             b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return 0, False
            conn.sendall(head + b"\r\n")
            if self.mode == "endless":
                conn.sendall(b'{"name":"Endless","x":[')
                chunk = b"0," * 32768
                while True:
                    conn.sendall(chunk)
                    sent += len(chunk)
            if self.mode == "drip":
                for b in b'{"name":"Drip","x":"':
                    conn.sendall(bytes([b]))
                    sent += 1
                    time.sleep(0.1)
                while True:
                    conn.sendall(b"x")
                    sent += 1
                    time.sleep(0.1)
            if self.mode == "huge":
                conn.sendall(b'{"junk":"')
                chunk = b"x" * 65536
                for _ in range(512):  # 32 MiB
                    conn.sendall(chunk)
                    sent += len(chunk)
                # Then nothing more until the client gives up.
                while conn.recv(4096):
                    pass
                return sent, True
            if self.mode == "deep":
                body = b'{"name":"Deep","leds":' + b"[" * 100000 + b"]" * 100000 + b"}"
                conn.sendall(body)
                sent = len(body)
                while conn.recv(4096):
                    pass
                return sent, True
            raise ValueError(f"unknown mode {self.mode}")
        except (BrokenPipeError, ConnectionResetError):
            return sent, True


def respond(args):
    with open(args.config) as f:
        conf = json.load(f)
    devices = [Device(d) for d in conf.get("devices", [])]
    swarms = [Swarm(d) for d in conf.get("swarms", [])]
    servers = [HttpServer(s, args.log) for s in conf.get("http", [])]
    sock = mdns_socket(args.interface)
    for s in servers:
        threading.Thread(target=s.serve, daemon=True).start()
    print("ready", flush=True)
    respond_mdns(sock, devices, swarms)


# ---- the flood -------------------------------------------------------------

TAV = encode_labels(service_labels("tavorinex"))


def pointer_loop(rng):
    # The answer's owner name is a pointer to itself, or two pointers to each other.
    if rng.random() < 0.5:
        return response([b"\xc0\x0c" + struct.pack("!HHIH", PTR, 1, 120, 2) + b"\xc0\x0c"])
    body = b"\x01a\xc0\x0e" + b"\xc0\x0c" + struct.pack("!HHIH", PTR, 1, 120, 2) + b"\xc0\x0c"
    return response([body])


def long_name(rng):
    # 64 labels (one past the limit), and names past 255 bytes; as owners and as PTR targets.
    count = 64 if rng.random() < 0.5 else rng.randint(65, 120)
    size = rng.choice([1, 3, 63])
    name = encode_labels([b"a" * size] * count)
    if rng.random() < 0.5:
        return response([record(TAV, PTR, name, rclass=1)])
    return response([record(name, TXT, b"\x03x=1")])


def truncated(rng):
    good = response([record(TAV, PTR, encode_labels(["Trunc", "_tavorinex", "_tcp", "local"]), rclass=1)],
                    [record(encode_labels(["Trunc", "_tavorinex", "_tcp", "local"]), SRV,
                            struct.pack("!HHH", 0, 0, 80) + encode_labels(["trunc", "local"]))])
    cut = rng.randint(12, len(good) - 1)
    msg = bytearray(good[:cut])
    if rng.random() < 0.3 and len(msg) > 40:
        # RDLENGTH larger than what follows.
        msg[-2:] = b"\xff\xff"
    return bytes(msg)


def random_bytes(rng):
    msg = bytearray(rng.randbytes(rng.randint(0, 1500)))
    if len(msg) > 2:
        msg[2] |= 0x80  # a response, so the controllers' responders leave it alone
    return bytes(msg)


def oversized(rng):
    # A 9000-byte answer: one long TXT record, or a run of records.
    if rng.random() < 0.5:
        strings = b"".join(b"\xff" + bytes([65 + i % 26]) * 255 for i in range(34))
        return response([record(encode_labels(["Oversized", "_tavorinex", "_tcp", "local"]), TXT,
                                strings[:8900])])
    rr = record(b"\xc0\x0c", A, b"\x0a\x01\x02\x03")
    owner = record(encode_labels(["flood", "local"]), A, b"\x0a\x01\x02\x03")
    return response([owner] + [rr] * ((9000 - 12 - len(owner)) // len(rr)))


def huge_counts(rng):
    counts = [rng.choice([0xFFFF, 0x7FFF, 1000]) for _ in range(4)]
    payload = record(TAV, PTR, b"\xc0\x0c", rclass=1) if rng.random() < 0.5 else b""
    return response([payload], qd=counts[0], an=counts[1], ns=counts[2], ar=counts[3])


# Names that grow through overlapping pointers: a region of about 250 bytes
# decodes, from each entry point, to a name of about 5.8 KB (30 labels of 191
# bytes), and each PTR record adds a label of its own in front of a pointer
# into it, so one 9 KB datagram names about 470 distinct instances.
CHAIN_LABELS = 30


def overlapping_names(rng):
    header = 12
    # Record 1: owner "_tavorinex._tcp.local", an unused type, no data (the
    # later PTR records point at this owner). Record 2: owner "region.local",
    # an unused type, the region as its data.
    first = TAV + struct.pack("!HHIH", 0xFF00, 1, 120, 0)
    region_owner = encode_labels(["region", "local"])
    region_at = header + len(first) + len(region_owner) + 10
    k = CHAIN_LABELS
    region = bytearray(b"a" * (193 + 2 * k))
    for i in range(k):
        region[2 * i] = 191  # a label of 191 bytes starts at every even offset
    for i in range(k):
        # After the label that starts at 2i comes, at 192 + 2i, a pointer to
        # the next label (2i + 2), or for the last one to the closing zero.
        target = region_at + 2 * (i + 1) if i < k - 1 else region_at + 192 + 2 * k
        struct.pack_into("!H", region, 192 + 2 * i, 0xC000 | target)
    region[192 + 2 * k] = 0
    holder = region_owner + struct.pack("!HHIH", 0xFF00, 1, 120, len(region)) + bytes(region)
    records = []
    size = header + len(first) + len(holder)
    base = next(_unique)
    while size + 20 <= 9000:
        label = b"n%06d" % ((base * 500 + len(records)) % 1000000)
        rdata = bytes([len(label)]) + label + struct.pack("!H", 0xC000 | region_at)
        records.append(struct.pack("!HHHIH", 0xC000 | header, PTR, 1, 120, len(rdata)) + rdata)
        size += 12 + len(rdata)
    return response([first, holder] + records)


_unique = __import__("itertools").count(1)


def unique_ptr(rng):
    # About 300 short, distinct, well-formed instance names per datagram.
    records = []
    size = 12 + len(TAV)
    while size + 30 <= 9000:
        label = b"u%07d" % next(_unique)
        rdata = bytes([len(label)]) + label + b"\xc0\x0c"
        if not records:
            records.append(TAV + struct.pack("!HHIH", PTR, 1, 120, len(rdata)) + rdata)
        else:
            records.append(struct.pack("!HHHIH", 0xC00C, PTR, 1, 120, len(rdata)) + rdata)
        size += 12 + len(rdata)
    return response(records)


def unique_a(rng):
    # About 350 distinct host names with addresses per datagram.
    records = []
    size = 12
    while size + 26 <= 9000:
        owner = encode_labels([b"h%07d" % next(_unique), b"local"])
        records.append(record(owner, A, struct.pack("!I", rng.getrandbits(32))))
        size += len(records[-1])
    return response(records)


MALFORMED = ["pointer_loop", "long_name", "truncated", "random", "oversized", "huge_counts"]

KINDS = {"overlapping_names": overlapping_names, "unique_ptr": unique_ptr, "unique_a": unique_a,
         "pointer_loop": pointer_loop, "long_name": long_name, "truncated": truncated, "random": random_bytes,
         "oversized": oversized, "huge_counts": huge_counts}


def flood(args):
    rng = random.Random(args.seed)
    sock = mdns_socket(args.interface)
    sock.setblocking(False)
    targets = set()
    counts = {k: 0 for k in (args.kinds.split(",") if args.kinds else MALFORMED)}
    sent_unicast = sent_group = errors = 0
    print("ready", flush=True)
    start = time.monotonic()
    end = start + args.seconds
    # A slow asker (a sanitizer build under load) may not ask within the
    # flood's own time: go on flooding until it has, up to --longest.
    last = start + max(args.seconds, args.longest or 0)
    n = 0
    names = args.kinds.split(",") if args.kinds else MALFORMED
    while True:
        now = time.monotonic()
        if now >= last or (now >= end and (targets or not args.longest)):
            break
        # Learn the askers' query sockets.
        while True:
            r, _, _ = select.select([sock], [], [], 0)
            if not r:
                break
            try:
                data, (src, port) = sock.recvfrom(9000)
            except BlockingIOError:
                break
            if port != PORT and read_questions(data):
                targets.add((src, port))
        # Paced: the n-th datagram leaves at start + n / rate.
        due = start + n / args.rate
        if due > now:
            time.sleep(min(due - now, 0.01))
            continue
        kind = names[n % len(names)]
        msg = KINDS[kind](rng)
        counts[kind] += 1
        for dest in [(GROUP, PORT)] + sorted(targets):
            try:
                sock.sendto(msg, dest)
                if dest[1] == PORT:
                    sent_group += 1
                else:
                    sent_unicast += 1
            except OSError:
                errors += 1
        n += 1
    print(json.dumps({"datagrams": n, "kinds": counts, "group": sent_group, "unicast": sent_unicast,
                      "errors": errors, "targets": sorted(f"{a}:{p}" for a, p in targets),
                      "seconds": time.monotonic() - start}), flush=True)


# ---- answers from beyond a router ------------------------------------------


def offlink(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setblocking(False)
    print("ready", flush=True)
    start = time.monotonic()
    targets, read_at, n, sent, errors = [], 0.0, 0, 0, 0
    while time.monotonic() - start < args.seconds:
        if time.monotonic() - read_at > 0.1:
            read_at = time.monotonic()
            try:
                with open(args.targets) as f:
                    targets = [(a, int(p)) for a, p in (line.strip().rsplit(":", 1) for line in f if ":" in line)]
            except (OSError, ValueError):
                pass
        d = Device({"service": "tavorinex" if n % 2 else "wled", "instance": f"Offlink-{n % 50}",
                    "host": [f"offlink-{n % 50}", "local"], "ip": f"198.51.100.{10 + n % 50}", "port": 80,
                    "txt": ["far=1"]})
        msg = d.answer()
        for dest in targets:
            try:
                sock.sendto(msg, dest)
                sent += 1
            except OSError:
                errors += 1
        n += 1
        time.sleep(1 / args.rate)
    print(json.dumps({"answers": n, "sent": sent, "errors": errors}), flush=True)


def in_test_namespace():
    """Whether this process runs in a named namespace made by a test (tf-*)."""
    me = os.stat("/proc/self/ns/net")
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for name in names:
        if name.startswith("tf-"):
            st = os.stat(os.path.join("/run/netns", name))
            if (st.st_dev, st.st_ino) == (me.st_dev, me.st_ino):
                return True
    return False


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("respond")
    r.add_argument("--interface", required=True)
    r.add_argument("--config", required=True)
    r.add_argument("--log")
    f = sub.add_parser("flood")
    f.add_argument("--interface", required=True)
    f.add_argument("--seconds", type=float, required=True)
    f.add_argument("--rate", type=float, default=3000)
    f.add_argument("--seed", type=int, default=1)
    f.add_argument("--kinds", help="comma-separated kinds (see KINDS)")
    f.add_argument("--longest", type=float, help="past --seconds, go on until a question is heard, up to this")
    o = sub.add_parser("offlink")
    o.add_argument("--targets", required=True)
    o.add_argument("--seconds", type=float, required=True)
    o.add_argument("--rate", type=float, default=50)
    args = p.parse_args()
    # Never on the machine's own network: only in a namespace of a test.
    if not in_test_namespace():
        sys.exit("refusing to run outside a test's network namespace (tf-*)")
    if args.cmd == "offlink":
        offlink(args)
        return
    if not os.path.exists(f"/sys/class/net/{args.interface}"):
        sys.exit(f"no interface {args.interface}")
    respond(args) if args.cmd == "respond" else flood(args)


if __name__ == "__main__":
    main()
