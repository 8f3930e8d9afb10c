#!/usr/bin/python3
"""Writes the seed corpus of fuzz_packet_handler: short real-format packet
streams for each generation (layout described in fuzz/packet_handler.cpp)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_packet_handler")


def bits(fields):
    """Packs (width, value) fields MSB first into 20 bytes."""
    acc, n = 0, 0
    for width, value in fields:
        acc = (acc << width) | (value & ((1 << width) - 1))
        n += width
    acc <<= 160 - n
    return bytearray(acc.to_bytes(20, "big"))


def bvp(deltas, seq):
    return bits([(7, d) for d in deltas] + [(6, seq)])


def eda(words, seq):
    p = bits([(12, w) for w in words])
    p[19] = seq
    return p


def acc(samples, seq):
    p = bytearray(20)
    for i, (x, y, z) in enumerate(samples):
        p[3 * i:3 * i + 3] = bytes([x & 0xFF, y & 0xFF, z & 0xFF])
    p[19] = seq
    return p


def temperature(values):
    p = bytearray(20)
    for i, v in enumerate(values):
        p[2 * i:2 * i + 2] = (v & 0xFFFF).to_bytes(2, "little")
    return p


def battery(readings):
    return bits([(10, r) for r in readings])


def tag(word):
    return bytearray(word.to_bytes(4, "little")) + bytearray(16)


def alba_bvp(words, seq):
    p = bytearray(20)
    for i, w in enumerate(words):
        p[2 * i:2 * i + 2] = (w & 0xFFFF).to_bytes(2, "big")
    p[18] = seq
    return p


def stream(device, packets):
    out = bytearray([device])
    for index, payload, reset in packets:
        out.append(((index + 1) % 9) | (0x80 if reset else 0))
        out += payload
    return bytes(out)


motion = [(12, -40, 60), (13, -41, 61), (11, -39, 59), (10, -38, 62), (14, -42, 58), (12, -40, 60)]
seeds = {
    "cora_all_types": stream(4, [
        (0, bvp([1, -1, 3, -2, 5, 0, -7, 9, 2, 2, -1, 1, 0, 0, 4, -4, 6, -6, 8, -8, 1, 1], 1), True),
        (0, bvp([2] * 22, 2), False),
        (0, bvp([-3] * 22, 4), False),
        (1, eda([2000, 300, 2001, 301, 2002, 302, 2003, 303, 2004, 304, 2005, 305], 1), False),
        (2, acc(motion, 1), False),
        (2, acc(motion, 4), False),
        (3, temperature([3310, 3312, 3311, 3309, 3310, 3313, 3312, 3311]), False),
        (4, battery([900 + k for k in range(16)]), False),
        (4, battery([880 + k for k in range(16)]), False),
        (5, tag(1718000000), False),
        (6, bytearray(range(20)), False),
    ]),
    "cora_eda_16hz": stream(4 | 8, [
        (1, eda([(3 << 10) | 500, 0x100, 501, (1 << 10) | 502, 503, (2 << 10) | 504, 505, 506, 507, 508, 509, 510], 1), True),
        (1, eda([511, 512, 513, 514, 515, 516, 517, 518, 519, 520, 521, (3 << 10) | 522], 2), False),
        (1, eda([600] * 12, 5), False),
    ]),
    "brio_delta_firmware": stream(3 | 16, [
        (0, bvp([1, 2] * 11, 62), True),
        (0, bvp([0, -1] * 11, 2), False),
        (1, eda([1500, 250] * 6, 254), False),
        (1, eda([1501, 251] * 6, 1), False),
        (2, acc(motion, 255), False),
        (2, acc(motion, 1), False),
    ]),
    "alba_words": stream(2, [
        (0, alba_bvp([0x0010, 0xFFFE, 0x1234, 0x4321, 0x8000, 0x7FFF, 0x0001, 0xFFFF], 1), True),
        (0, alba_bvp([0x0011, 0xFFFD, 0x1235, 0x4320, 0x8001, 0x7FFE, 0x0002, 0xFFFE], 3), False),
        (2, acc(motion, 7), False),
        (1, eda([1] * 12, 1), False),
    ]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
