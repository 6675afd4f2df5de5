#!/usr/bin/python3
"""A live joiner written apart from our C++ code (python3-spake2, a MessagePack codec of its own,
python3-cryptography's ChaCha20-Poly1305) that joins a whole hosted session driven by
live_session_host: the "pake" exchange, then a sealed hello, the host page's approval, the
welcome, and a sealed ping.

usage: session_joiner.py HOST_BINARY MODE
MODE: join | wrong-code
"""
import hashlib
import hmac
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spake2_joiner import (ALPHABET, HOST_CONFIRM, HOST_PREFIX, HOST_ROLE, H2J, J2H,  # noqa: E402
                           JOINER_CONFIRM, JOINER_PREFIX, JOINER_ROLE, SKIP, Direction, Host,
                           derive, fail, open_frame, seal)
from spake2 import SPAKE2_A  # noqa: E402


def pack(value):
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 128:
            return bytes([value])
        if value >= 0:
            return b"\xcf" + struct.pack(">Q", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, str):
        raw = value.encode()
        return (bytes([0xa0 | len(raw)]) if len(raw) < 32 else b"\xd9" + bytes([len(raw)])) + raw
    if isinstance(value, bytes):
        return b"\xc4" + bytes([len(value)]) + value
    if isinstance(value, list):
        return bytes([0x90 | len(value)]) + b"".join(pack(v) for v in value)
    if isinstance(value, dict):
        return bytes([0x80 | len(value)]) + b"".join(pack(k) + pack(v) for k, v in value.items())
    raise TypeError(value)


def unpack(data, at=0):
    """One value from data[at:]; gives (value, next position)."""
    b = data[at]
    at += 1
    if b < 0x80:
        return b, at
    if b >= 0xe0:
        return b - 0x100, at
    if 0x80 <= b <= 0x8f:
        return unpack_map(data, at, b & 0x0f)
    if 0x90 <= b <= 0x9f:
        return unpack_array(data, at, b & 0x0f)
    if 0xa0 <= b <= 0xbf:
        n = b & 0x1f
        return data[at:at + n].decode(), at + n
    fixed = {0xc0: None, 0xc2: False, 0xc3: True}
    if b in fixed:
        return fixed[b], at
    sizes = {0xcc: ">B", 0xcd: ">H", 0xce: ">I", 0xcf: ">Q", 0xd0: ">b", 0xd1: ">h", 0xd2: ">i",
             0xd3: ">q", 0xca: ">f", 0xcb: ">d"}
    if b in sizes:
        fmt = sizes[b]
        return struct.unpack_from(fmt, data, at)[0], at + struct.calcsize(fmt)
    lengths = {0xc4: ">B", 0xc5: ">H", 0xc6: ">I", 0xd9: ">B", 0xda: ">H", 0xdb: ">I",
               0xdc: ">H", 0xdd: ">I", 0xde: ">H", 0xdf: ">I"}
    if b in lengths:
        fmt = lengths[b]
        n = struct.unpack_from(fmt, data, at)[0]
        at += struct.calcsize(fmt)
        if b in (0xc4, 0xc5, 0xc6):
            return bytes(data[at:at + n]), at + n
        if b in (0xd9, 0xda, 0xdb):
            return data[at:at + n].decode(), at + n
        if b in (0xdc, 0xdd):
            return unpack_array(data, at, n)
        return unpack_map(data, at, n)
    fail("unexpected MessagePack byte %02x" % b)


def unpack_array(data, at, n):
    out = []
    for _ in range(n):
        v, at = unpack(data, at)
        out.append(v)
    return out, at


def unpack_map(data, at, n):
    out = {}
    for _ in range(n):
        k, at = unpack(data, at)
        v, at = unpack(data, at)
        out.setdefault(k, v)  # the first entry of a key counts
    return out, at


def envelope(kind, body=None, n=0):
    e = {"t": kind}
    if n:
        e["n"] = n
    if body is not None:
        e["b"] = body
    return pack(e)


def read_envelope(data):
    value, end = unpack(data)
    if end != len(data) or not isinstance(value, dict):
        fail("not one envelope: %s" % data.hex())
    return value


class Session:
    def __init__(self, host, aead_class):
        self.host, self.aead_class = host, aead_class
        self.send_dir = self.recv_dir = None

    def exchange(self, message):
        """Sends one message; gives the envelopes that came back and the close reason, if any."""
        if self.send_dir is not None:
            message = seal(self.aead_class, self.send_dir, message)
        self.host.send("in " + message.hex())
        got, closed = [], None
        while True:
            line = self.host.read()
            if line == "done":
                return got, closed
            if line.startswith("close "):
                closed = line[6:]
                continue
            data = bytes.fromhex(line[4:])
            if self.recv_dir is not None:
                kind, data = open_frame(self.aead_class, self.recv_dir, data)
                if kind != 0:
                    continue
            got.append(read_envelope(data))


def start_joiner(code, mode):
    """The joiner's side of an invite code: (kid, SPAKE2 side A, its first message). In mode
    "wrong-code" the last secret symbol is changed."""
    symbols = code.replace("-", "")
    kid, secret = symbols[:2], symbols[2:]
    if mode == "wrong-code":
        secret = secret[:-1] + ALPHABET[(ALPHABET.index(secret[-1]) + 1) % 32]
    context = b"lan:" + kid.encode()
    joiner = SPAKE2_A(secret.encode(), idA=JOINER_PREFIX + context, idB=HOST_PREFIX + context)
    return kid, joiner, joiner.start()


def confirmations(shared, m1, m2):
    """The joiner's key confirmation and the one it expects from the host."""
    mine = hmac.new(derive(shared, JOINER_CONFIRM), JOINER_ROLE + m1 + m2, hashlib.sha256).digest()
    theirs = hmac.new(derive(shared, HOST_CONFIRM), HOST_ROLE + m1 + m2, hashlib.sha256).digest()
    return mine, theirs


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    try:
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    except ImportError:
        print("python3-cryptography is missing; session interop skipped")
        sys.exit(SKIP)

    host = Host(binary)
    session = Session(host, ChaCha20Poly1305)
    code = host.expect("code")
    kid, joiner, m1 = start_joiner(code, mode)

    got, closed = session.exchange(envelope("pake", {"kid": kid, "m": m1}))
    if closed or len(got) != 1 or got[0].get("t") != "pake":
        fail("no host message: %r %r" % (got, closed))
    m2 = got[0]["b"]["m"]
    shared = joiner.finish(m2)
    confirmation, expected = confirmations(shared, m1, m2)
    got, closed = session.exchange(envelope("pake", {"m": confirmation}))
    if mode == "wrong-code":
        if got or closed != "wrong code":
            fail("a wrong code was not closed with \"wrong code\": %r %r" % (got, closed))
        host.send("end")
        host.finish()
        return
    if closed or len(got) != 1 or got[0]["b"]["m"] != expected:
        fail("the host's confirmation differs")
    session.send_dir = Direction(derive(shared, J2H), 0x4A)
    session.recv_dir = Direction(derive(shared, H2J), 0x48)

    got, closed = session.exchange(envelope("hello", {"v": 1, "app": "board", "schema": 1,
                                                      "name": "Py"}))
    kinds = [e["t"] for e in got]
    if closed or kinds != ["waiting", "welcome"]:
        fail("expected waiting then welcome, got %r %r" % (kinds, closed))
    welcome = got[1]["b"]
    if list(welcome) != ["c", "prefix", "role", "token", "session", "app", "schema", "peers",
                         "holds", "locks", "saved", "catchup", "last_n"]:
        fail("welcome keys differ: %r" % list(welcome))
    if welcome["c"] != 2 or welcome["prefix"] != "c" or welcome["role"] != "editor":
        fail("welcome differs: %r" % welcome)
    if got[1].get("s") != welcome["session"] or len(welcome["token"]) != 32:
        fail("session id or token differs: %r" % got[1])
    if [p["role"] for p in welcome["peers"]] != ["host"]:
        fail("peers differ: %r" % welcome["peers"])

    got, closed = session.exchange(envelope("ping", n=5))
    if closed or len(got) != 1 or got[0]["t"] != "pong" or got[0].get("n") != 5:
        fail("no pong: %r %r" % (got, closed))
    host.send("end")
    host.finish()


if __name__ == "__main__":
    main()
