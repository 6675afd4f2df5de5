#!/usr/bin/python3
"""A live joiner built only on Debian's python3-spake2 and the protocol's published texts, run
against our host driver (live_pake_host) to show that an independent peer completes the
handshake, derives the same keys and, given a wrong code, fails the confirmation.

usage: spake2_joiner.py HOST_BINARY MODE
MODE: exchange | wrong-code | small-order | frames (needs python3-cryptography; exit 77 without)
"""
import hashlib
import hmac
import subprocess
import sys
from base64 import urlsafe_b64encode

from hkdf import hkdf_expand, hkdf_extract
from spake2 import SPAKE2_A

SALT = b"quillmar-live/1"
JOINER_PREFIX = b"quillmar-live/1 joiner "
HOST_PREFIX = b"quillmar-live/1 host "
JOINER_CONFIRM = b"confirm joiner"
HOST_CONFIRM = b"confirm host"
JOINER_ROLE = b"joiner"
HOST_ROLE = b"host"
J2H = b"frames j2h"
H2J = b"frames h2j"
RESUME = b"resume"
AUDIENCE = b"audiences"
RATCHET = b"next"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
IDENTITY_POINT = bytes([1]) + bytes(31)
SKIP = 77


def derive(key, label):
    return hkdf_expand(hkdf_extract(SALT, key, hashlib.sha256), label, 32, hashlib.sha256)


def fail(message):
    print("joiner: " + message, file=sys.stderr)
    sys.exit(1)


class Host:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            fail("host ended early")
        return line.rstrip("\n")

    def expect(self, word):
        line = self.read()
        if not line.startswith(word + " "):
            fail("expected %r, got %r" % (word, line))
        return line[len(word) + 1:]

    def finish(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=30) != 0:
            fail("host exited with %d" % self.proc.returncode)


class Direction:
    def __init__(self, key, direction):
        self.key, self.direction, self.generation, self.counter = key, direction, 0, 0

    def ratchet(self):
        self.key = derive(self.key, RATCHET)
        self.generation += 1
        self.counter = 0

    def nonce(self, counter):
        return bytes([self.direction, self.generation, 0, 0]) + counter.to_bytes(8, "big")


def seal(aead_class, direction, payload):
    header = bytes([1, 0, direction.generation]) + direction.counter.to_bytes(8, "big")
    sealed = aead_class(direction.key).encrypt(direction.nonce(direction.counter), payload, header)
    direction.counter += 1
    return header + sealed


def open_frame(aead_class, direction, frame):
    header, body = frame[:11], frame[11:]
    if header[0] != 1 or header[2] != direction.generation:
        fail("unexpected header %s" % header.hex())
    counter = int.from_bytes(header[3:11], "big")
    if counter != direction.counter:
        fail("counter %d, expected %d" % (counter, direction.counter))
    payload = aead_class(direction.key).decrypt(direction.nonce(counter), body, header)
    direction.counter += 1
    return header[1], payload


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    aead_class = None
    if mode == "frames":
        try:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            aead_class = ChaCha20Poly1305
        except ImportError:
            print("python3-cryptography is missing; frame interop skipped")
            sys.exit(SKIP)

    host = Host(binary)
    code = host.expect("code")
    symbols = code.replace("-", "")
    kid, secret = symbols[:2], symbols[2:]
    if mode == "wrong-code":
        secret = secret[:-1] + ALPHABET[(ALPHABET.index(secret[-1]) + 1) % 32]
    context = b"lan:" + kid.encode()
    joiner = SPAKE2_A(secret.encode(), idA=JOINER_PREFIX + context, idB=HOST_PREFIX + context)
    m1 = joiner.start()
    if mode == "small-order":
        host.send("m1 " + (b"A" + IDENTITY_POINT).hex())
        if host.read() != "close bad handshake":
            fail("a small-order element was not refused")
        host.finish()
        return
    host.send("m1 " + m1.hex())
    m2 = bytes.fromhex(host.expect("m2"))
    if len(m2) != 33 or m2[0:1] != b"B":
        fail("host message of the wrong shape")
    shared = joiner.finish(m2)

    confirmation = hmac.new(derive(shared, JOINER_CONFIRM), JOINER_ROLE + m1 + m2,
                            hashlib.sha256).digest()
    host.send("confirm " + confirmation.hex())
    if mode == "wrong-code":
        if host.read() != "close wrong code":
            fail("a wrong code passed the confirmation")
        host.finish()
        return

    expected = hmac.new(derive(shared, HOST_CONFIRM), HOST_ROLE + m1 + m2,
                        hashlib.sha256).digest()
    if bytes.fromhex(host.expect("confirm")) != expected:
        fail("the host's confirmation differs")
    resume = derive(shared, RESUME)
    audience = urlsafe_b64encode(derive(resume, AUDIENCE)).rstrip(b"=").decode()
    if host.expect("audience") != audience:
        fail("the audiences differ")

    if mode == "frames":
        send = Direction(derive(shared, J2H), 0x4A)
        recv = Direction(derive(shared, H2J), 0x48)
        host.send("frame " + seal(aead_class, send, b"hello from the joiner").hex())
        kind, payload = open_frame(aead_class, recv, bytes.fromhex(host.expect("frame")))
        if kind != 0 or payload != b"echo:hello from the joiner":
            fail("echo differs: %r" % payload)
        host.send("rekey")
        kind, payload = open_frame(aead_class, recv, bytes.fromhex(host.expect("frame")))
        if kind != 1 or payload != b"":
            fail("expected an empty rekey marker")
        recv.ratchet()
        send.ratchet()
        kind, payload = open_frame(aead_class, recv, bytes.fromhex(host.expect("frame")))
        if payload != b"rekey":
            fail("the first frame under the new key differs")
        host.send("frame " + seal(aead_class, send, b"new key").hex())
        kind, payload = open_frame(aead_class, recv, bytes.fromhex(host.expect("frame")))
        if payload != b"echo:new key":
            fail("echo under the new key differs")
    host.send("end")
    host.finish()


if __name__ == "__main__":
    main()
