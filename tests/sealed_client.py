#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A sealed-session client written from docs/protocol.md ("Sealed sessions")
# alone, with Debian's python3-cryptography: two players meet in a room,
# exchange sealed poses, one moves to a new socket and is found there, and
# a third is refused by a relay with room for two.
#   sealed_client.py HOST PORT RELAY_KEY_HEX   (exits 0 when every check held)
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag

MAGIC = 0x4E4B5A50
JOIN, HELLO, POSE, CHALLENGE, SEALED, ACCEPT, PATH_CHALLENGE, PATH_RESPONSE = 1, 2, 3, 10, 11, 12, 14, 15
failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures += 1


def packet(t, payload):
    return struct.pack('<IBH', MAGIC, t, len(payload)) + payload


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand(prk, info, n):
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def nonce_for(iv, pn):
    n = bytearray(iv)
    for i in range(8):
        n[4 + i] ^= (pn >> (8 * i)) & 0xff
    return bytes(n)


def raw(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Session:
    def __init__(self, host, port, relay_key, room, name):
        self.relay = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Connected: datagrams from anyone but the relay are not ours.
        self.sock.connect(self.relay)
        self.sock.settimeout(2)
        self.relay_key = relay_key
        self.room, self.name = room, name
        self.sent_pn = 0
        self.highest = 0
        self.refusal = None
        self.session_id = 0

    def send(self, data):
        self.sock.send(data)

    def receive(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except (socket.timeout, ConnectionRefusedError):
            return None

    def handshake(self):
        e = X25519PrivateKey.generate()
        E = raw(e)
        nonce = struct.unpack('<Q', os.urandom(8))[0] or 1
        record = bytes([5]) + bytes(26)
        n8 = struct.pack('<Q', nonce)
        self.send(packet(JOIN, record + E + n8 + bytes(16) + bytes(101)))
        c = self.receive()
        if c is None or c[4] != CHALLENGE or len(c) != 7 + 56 or c[7:15] != n8:
            return False
        cookie, S = c[15:31], c[31:63]
        if S != self.relay_key:
            return False  # not the relay it should be
        es = e.exchange(X25519PublicKey.from_public_bytes(S))
        h0 = hashlib.sha256(b'tarnwick sealed session 1' + S + E + n8).digest()
        k_req = expand(extract(h0, es), b'request', 32)
        room = self.room.encode()
        name = self.name.encode()
        request = (bytes([len(room)]) + room.ljust(8, b'\0') + bytes([len(name)]) +
                   name.ljust(16, b'\0') + bytes([0]) + bytes(38) + bytes(20))
        bound = record + E + n8
        sealed = ChaCha20Poly1305(k_req).encrypt(bytes(12), request, bound)
        self.send(packet(JOIN, bound + cookie + sealed))
        a = self.receive()
        if a is None or a[4] != ACCEPT or a[7:15] != n8:
            return False
        R, pn = a[15:47], struct.unpack('<Q', a[47:55])[0]
        ad, box = a[:55], a[55:]
        if R == bytes(32):
            k_ref = expand(extract(h0, es), b'refusal', 32)
            self.refusal = ChaCha20Poly1305(k_ref).decrypt(nonce_for(bytes(12), pn), box, ad)[0]
            return False
        ee = e.exchange(X25519PublicKey.from_public_bytes(R))
        prk = extract(hashlib.sha256(h0 + R).digest(), es + ee)
        self.up = (expand(prk, b'up key', 32), expand(prk, b'up iv', 12))
        self.down = (expand(prk, b'down key', 32), expand(prk, b'down iv', 12))
        welcome = ChaCha20Poly1305(self.down[0]).decrypt(nonce_for(self.down[1], pn), box, ad)
        self.highest = pn
        self.cid = welcome[:8]
        self.session_id = struct.unpack('<I', welcome[24:28])[0]
        return True

    def seal(self, t, payload):
        self.sent_pn += 1
        inner = bytes([t]) + payload
        head = struct.pack('<IBH', MAGIC, SEALED, 16 + len(inner) + 16) + self.cid + struct.pack('<Q', self.sent_pn)
        self.send(head + ChaCha20Poly1305(self.up[0]).encrypt(nonce_for(self.up[1], self.sent_pn), inner, head))

    def open(self, data):
        if data is None or len(data) < 7 + 8 + 17 or data[4] != SEALED:
            return None
        pn = struct.unpack('<Q', data[7:15])[0]
        if pn <= self.highest - 256:
            return None
        try:
            inner = ChaCha20Poly1305(self.down[0]).decrypt(nonce_for(self.down[1], pn), data[15:], data[:15])
        except InvalidTag:
            return None
        self.highest = max(self.highest, pn)
        return inner[0], inner[1:]

    # Reads until a pose arrives (answering a path check on the way).
    def next_pose(self, timeout=2.0):
        until = time.time() + timeout
        while time.time() < until:
            got = self.open(self.receive(max(0.01, until - time.time())))
            if got is None:
                continue
            t, body = got
            if t == PATH_CHALLENGE:
                self.seal(PATH_RESPONSE, body)
            elif t == POSE:
                return body
        return None


def main():
    host, port, key = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    alice = Session(host, port, key, 'PY', 'alice')
    bob = Session(host, port, key, 'PY', 'bob')
    check(alice.handshake(), 'alice opens a sealed session (%d)' % alice.session_id)
    check(bob.handshake(), 'bob opens a sealed session (%d)' % bob.session_id)
    alice.seal(POSE, bytes(4) + b'hi')
    got = bob.next_pose()
    check(got is not None and struct.unpack('<I', got[:4])[0] == alice.session_id and got[4:] == b'hi',
          "bob gets alice's pose under her id")
    bob.seal(POSE, bytes(4) + b'yo')
    got = alice.next_pose()
    check(got is not None and struct.unpack('<I', got[:4])[0] == bob.session_id, "alice gets bob's")
    # Bob's address changes: a new socket, the same session.
    bob.sock.close()
    bob.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bob.sock.connect(bob.relay)
    bob.seal(POSE, bytes(4) + b'moved')
    got = alice.next_pose()
    check(got is not None and got[4:] == b'moved', "bob's pose from his new address arrives at once")
    ok = False
    for _ in range(20):
        alice.seal(POSE, bytes(4) + b'there')
        got = bob.next_pose(0.2)  # answers the path check on the way
        if got is not None and got[4:] == b'there':
            ok = True
            break
    check(ok, 'alice reaches bob at his new address once he answered the path check')
    carol = Session(host, port, key, 'PY', 'carol')
    check(not carol.handshake() and carol.refusal == 2, 'carol is refused, sealed: relay full (%s)' % carol.refusal)
    mallory = Session(host, port, bytes(32), 'PY', 'mallory')
    check(not mallory.handshake(), 'a client held to another key goes no further than the Challenge')
    print('all checks held' if failures == 0 else '%d check(s) failed' % failures)
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
