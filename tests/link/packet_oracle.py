#!/usr/bin/env python3
"""Independent model of the link packet's checksum and MAC, written from the packet format
description: 14-byte big-endian header, checksum over the 16-bit words, and the 16-bit variant
of the ISO 8731-2 message authenticator with its key-address rules.

Usage:
  packet_oracle.py random SEED COUNT A B C D PPPP MPMP ACK
      prints COUNT lines "sender discovery packet-hex" with checksum and MAC filled in
  packet_oracle.py sign A B C D PPPP MPMP ACK SENDER DISCOVERY HEX
      prints the packet HEX (checksum and MAC fields ignored) with both fields filled in
All numbers may be given in hex (0x...). Addresses are written with the first octet on top.
"""
import random
import sys

M16 = 0xFFFF


def word(p, i):
    return (p[2 * i] << 8) | p[2 * i + 1]


def checksum(p):
    n = 14 + ((p[4] << 8) | p[5])
    total = 0
    if n & 1:
        total += p[n - 1]
    for i in range(n // 2 - 1, -1, -1):
        if i in (5, 6):
            continue
        total += word(p, i)
    total &= 0xFFFFFFFF
    total = (total >> 16) + (total & M16)
    total = total + (total >> 16)
    return (~total) & M16


def mul1(a, b):
    prod = a * b
    hi, lo = prod >> 16, prod & M16
    s = hi + lo
    if s > M16:
        s = (s + 1) & M16
    return s


def mul2(a, b):
    prod = a * b
    hi, lo = prod >> 16, prod & M16
    d = (2 * hi) & M16
    e = 1 if hi & 0x8000 else 0
    f = (d + 2 * e) & M16
    s = f + lo
    if s > M16:
        s = (s + 2) & M16
    return s


def byt(x, y):
    b = [x >> 8, x & 0xFF, y >> 8, y & 0xFF]
    pat = 0
    for i in range(4):
        pat = 2 * pat
        if b[i] == 0:
            pat += 1
            b[i] = pat
        elif b[i] == 0xFF:
            pat += 1
            b[i] = 0xFF - pat
    return (b[0] << 8) | b[1], (b[2] << 8) | b[3], pat


def key_words(p, key):
    a = [(key >> 24) & 0xFF, (key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF]
    L, S, R, C = word(p, 2), word(p, 3), word(p, 4), word(p, 5)
    j = ((((a[0] ^ a[3]) << 8) | (p[0] | p[2])) ^ ((L & S) ^ C)) & M16
    k = ((((a[1] ^ a[2]) << 8) | (p[1] | p[3])) ^ ((L & R) ^ C)) & M16
    return j, k


def prelude(j, k):
    j, k, pat = byt(j, k)
    q = ((1 + pat) * (1 + pat)) & M16
    # powers of J under both multiplications
    p1 = {1: j}
    p2 = {1: j}
    p1[2], p2[2] = mul1(j, j), mul2(j, j)
    p1[4], p2[4] = mul1(p1[2], p1[2]), mul2(p2[2], p2[2])
    p1[6], p2[6] = mul1(p1[2], p1[4]), mul2(p2[2], p2[4])
    p1[8], p2[8] = mul1(p1[2], p1[6]), mul2(p2[2], p2[6])
    h4, h6, h8 = p1[4] ^ p2[4], p1[6] ^ p2[6], p1[8] ^ p2[8]
    r1 = {1: k}
    r2 = {1: k}
    r1[2], r2[2] = mul1(k, k), mul2(k, k)
    r1[4], r2[4] = mul1(r1[2], r1[2]), mul2(r2[2], r2[2])
    r1[5], r2[5] = mul1(k, r1[4]), mul2(k, r2[4])
    r1[7], r2[7] = mul1(r1[2], r1[5]), mul2(r2[2], r2[5])
    r1[9], r2[9] = mul1(r1[2], r1[7]), mul2(r2[2], r2[7])
    h0 = r1[5] ^ r2[5]
    h5 = mul2(h0, q)
    h7, h9 = r1[7] ^ r2[7], r1[9] ^ r2[9]
    x0, y0, _ = byt(h4, h5)
    v0, w, _ = byt(h6, h7)
    s, t, _ = byt(h8, h9)
    return x0, y0, v0, w, s, t


def mac(p, key, full, masks):
    A, B, C, D = masks
    length = (p[4] << 8) | p[5]
    n = 14 + length
    if not full and length >= 10:
        n = 23
    j, k = key_words(p, key)
    x, y, v, w, s, t = prelude(j, k)

    def step(m):
        nonlocal x, y, v
        v = ((v << 1) | (v >> 15)) & M16
        e = v ^ w
        x ^= m
        y ^= m
        f = (((e + y) & M16) | A) & C
        g = (((e + x) & M16) | B) & D
        x = mul1(x, f)
        y = mul2(y, g)

    if n & 1:
        step(p[n - 1])
    for i in range(n // 2 - 1, 6, -1):
        step(word(p, i))
    for i in (5, 4, 3, 2, 1, 0):
        step(word(p, i))
    step(s)
    step(t)
    return x ^ y


def key_address(p, sender, discovery, keys):
    pppp, mpmp, ack = keys
    cls, flags = p[2] >> 4, p[3]
    length = (p[4] << 8) | p[5]
    if cls == 3:
        return pppp
    if cls == 4:
        return mpmp
    if cls == 1 and flags & 0x03 and flags & 0x80:
        return ack
    if cls == 5 and flags & 0x40 and length >= 1 and p[14] == 1:
        return discovery
    return sender


def sign(p, sender, discovery, masks, keys):
    p = bytearray(p)
    p[10:14] = b"\0\0\0\0"
    c = checksum(p)
    p[10], p[11] = c >> 8, c & 0xFF
    key = key_address(p, sender, discovery, keys)
    m = mac(p, key, not (p[3] & 0x80), masks)
    p[12], p[13] = m >> 8, m & 0xFF
    return bytes(p)


def random_packet(rng, key_class):
    if key_class == "pppp":
        mtype, flags = 0x30 | rng.randint(1, 4), rng.randrange(256)
    elif key_class == "mpmp":
        mtype, flags = 0x40 | rng.randint(1, 4), rng.randrange(256)
    elif key_class == "ack":
        mtype = 0x10 | rng.randint(1, 4)
        flags = rng.randrange(256) | 0x80
        if not flags & 0x03:
            flags |= rng.choice((0x01, 0x02))
    elif key_class == "discovery":
        mtype, flags = 0x50 | rng.randint(1, 4), rng.randrange(256) | 0x40
    else:  # keyed by the sender's address
        while True:
            mtype, flags = rng.randrange(256), rng.randrange(256)
            cls = mtype >> 4
            if cls in (3, 4) or (cls == 1 and flags & 0x03 and flags & 0x80):
                continue
            break
    roll = rng.random()
    if roll < 0.4:
        length = rng.randint(0, 24)
    elif roll < 0.9:
        length = rng.randint(0, 300)
    else:
        length = rng.randint(900, 1006)
    payload = bytearray(rng.randrange(256) for _ in range(length))
    if key_class == "discovery" and length:
        payload[0] = 1
    elif key_class == "sender" and length and mtype >> 4 == 5 and flags & 0x40 and payload[0] == 1:
        payload[0] = 2
    if key_class == "discovery" and not length:
        payload = bytearray(b"\x01")
        length = 1
    head = bytearray(14)
    head[0], head[1], head[2], head[3] = rng.randrange(256), rng.randrange(256), mtype, flags
    head[4], head[5] = length >> 8, length & 0xFF
    seq, ackseq = rng.randrange(65536), rng.randrange(65536)
    head[6], head[7], head[8], head[9] = seq >> 8, seq & 0xFF, ackseq >> 8, ackseq & 0xFF
    return bytes(head + payload)


def num(s):
    return int(s, 0)


def main(argv):
    if len(argv) >= 11 and argv[1] == "random":
        seed, count = num(argv[2]), num(argv[3])
        masks = tuple(num(v) for v in argv[4:8])
        keys = tuple(num(v) for v in argv[8:11])
        rng = random.Random(seed)
        classes = ("pppp", "mpmp", "ack", "discovery", "sender")
        out = []
        for i in range(count):
            sender = rng.randrange(1 << 32)
            discovery = rng.randrange(1 << 32)
            p = sign(random_packet(rng, classes[i % len(classes)]), sender, discovery, masks, keys)
            out.append("0x%08x 0x%08x %s" % (sender, discovery, p.hex()))
        sys.stdout.write("\n".join(out) + "\n")
        return 0
    if len(argv) == 12 and argv[1] == "sign":
        masks = tuple(num(v) for v in argv[2:6])
        keys = tuple(num(v) for v in argv[6:9])
        p = sign(bytes.fromhex(argv[11]), num(argv[9]), num(argv[10]), masks, keys)
        print(p.hex())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
