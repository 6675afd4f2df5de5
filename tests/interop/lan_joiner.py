#!/usr/bin/python3
"""The independent live joiner (see session_joiner.py) coming in over a session server's LAN port:
a WebSocket client written here on a plain socket, the "pake" exchange, a sealed hello approved
by the host page, the welcome and a sealed ping. Also fetches the site's page over the same port.

usage: lan_joiner.py HOST_BINARY MODE
MODE: join | wrong-code
"""
import base64
import hashlib
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_joiner import confirmations, envelope, read_envelope, start_joiner  # noqa: E402
from spake2_joiner import (H2J, J2H, SKIP, Direction, Host, derive, fail, open_frame,  # noqa: E402
                           seal)

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WebSocket:
    """Just enough of a client: binary messages out (masked), whole frames in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("no handshake answer")
            head += chunk
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        if not head.startswith(b"HTTP/1.1 101 ") or accept not in head:
            fail("handshake refused: %r" % head)

    def send(self, payload, opcode=2):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = bytes([0x80 | opcode, 0x80 | n])
        elif n < 65536:
            header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
        else:
            header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                fail("connection ended")
            data += chunk
        return data

    def receive(self):
        """One frame: (opcode, payload)."""
        b0, b1 = self.exact(2)
        n = b1 & 0x7f
        if b1 & 0x80:
            fail("the server masked a frame")
        if n == 126:
            n = struct.unpack(">H", self.exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.exact(8))[0]
        return b0 & 0x0f, self.exact(n)


class Session:
    def __init__(self, ws, aead_class):
        self.ws, self.aead_class = ws, aead_class
        self.send_dir = self.recv_dir = None

    def exchange(self, message, count):
        """Sends one message; gives the next `count` envelopes, or the close frame's payload."""
        if self.send_dir is not None:
            message = seal(self.aead_class, self.send_dir, message)
        self.ws.send(message)
        got = []
        while len(got) < count:
            opcode, data = self.ws.receive()
            if opcode == 8:
                return got, data
            if opcode != 2:
                continue
            if self.recv_dir is not None:
                kind, data = open_frame(self.aead_class, self.recv_dir, data)
                if kind != 0:
                    continue
            got.append(read_envelope(data))
        return got, None


def fetch_page(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")
    answer = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 404 Not Found\r\n") or not answer.endswith(b"Not found"):
        fail("the file server answered %r" % answer)


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    try:
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    except ImportError:
        print("python3-cryptography is missing; LAN interop skipped")
        sys.exit(SKIP)

    host = Host(binary)
    port, code = host.expect("lan").split(" ")
    port = int(port)
    fetch_page(port)
    session = Session(WebSocket(port), ChaCha20Poly1305)
    kid, joiner, m1 = start_joiner(code, mode)

    got, closed = session.exchange(envelope("pake", {"kid": kid, "m": m1}), 1)
    if closed is not None or got[0].get("t") != "pake":
        fail("no host message: %r %r" % (got, closed))
    m2 = got[0]["b"]["m"]
    shared = joiner.finish(m2)
    confirmation, expected = confirmations(shared, m1, m2)
    if mode == "wrong-code":
        got, closed = session.exchange(envelope("pake", {"m": confirmation}), 1)
        # The engine's reason stays on the host: a close frame without code or reason.
        if got or closed != b"":
            fail("a wrong code was not closed: %r %r" % (got, closed))
        host.send("end")
        host.finish()
        return
    got, closed = session.exchange(envelope("pake", {"m": confirmation}), 1)
    if closed is not None or got[0]["b"]["m"] != expected:
        fail("the host's confirmation differs")
    session.send_dir = Direction(derive(shared, J2H), 0x4A)
    session.recv_dir = Direction(derive(shared, H2J), 0x48)

    got, closed = session.exchange(envelope("hello", {"v": 1, "app": "board", "schema": 1,
                                                      "name": "Py"}), 2)
    kinds = [e["t"] for e in got]
    if closed is not None or kinds != ["waiting", "welcome"]:
        fail("expected waiting then welcome, got %r %r" % (kinds, closed))
    welcome = got[1]["b"]
    if welcome["role"] != "editor" or [p["role"] for p in welcome["peers"]] != ["host"]:
        fail("welcome differs: %r" % welcome)

    got, closed = session.exchange(envelope("ping", n=5), 1)
    if closed is not None or got[0]["t"] != "pong" or got[0].get("n") != 5:
        fail("no pong: %r %r" % (got, closed))
    host.send("end")
    host.finish()


if __name__ == "__main__":
    main()
