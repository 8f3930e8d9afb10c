#!/usr/bin/python3
"""Writes demo_packets.txt: a few seconds of generation-4 packets in their real
formats (a pulse wave as 7-bit BVP deltas, 6-pair EDA, acceleration with one
lost packet, temperature, battery, a tag)."""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def bits(fields):
    acc, n = 0, 0
    for width, value in fields:
        acc = (acc << width) | (value & ((1 << width) - 1))
        n += width
    return bytearray((acc << (160 - n)).to_bytes(20, "big"))


def line(index, payload, note):
    return f"{index} {' '.join(f'{b:02X}' for b in payload)}  # {note}"


lines = [
    "# Generation-4 wristband packets, one per line: the characteristic index",
    "# (0 BVP, 1 EDA, 2 acceleration, 3 temperature, 4 battery, 5 tag, 6 error)",
    "# and the 20 payload bytes in hex. Written by make_demo_packets.py.",
]

# BVP at 64 Hz: a pulse at 72 beats per minute on two channels, as deltas.
prev = (0, 0)
t = 0
for seq in range(1, 7):
    fields = []
    for _ in range(11):
        phase = 2 * math.pi * 1.2 * t / 64
        red = round(40 * math.sin(phase) + 12 * math.sin(2 * phase))
        green = round(55 * math.sin(phase + 0.3) + 15 * math.sin(2 * phase + 0.3))
        fields += [(7, green - prev[1]), (7, red - prev[0])]
        prev = (red, green)
        t += 1
    fields.append((6, seq))
    lines.append(line(0, bits(fields), f"BVP, sequence {seq}"))

# EDA, 6 pairs per packet: a slowly rising fine reading over a fixed offset.
for seq in range(1, 3):
    words = []
    for i in range(6):
        words += [2100 + 3 * (6 * (seq - 1) + i), 310]
    p = bits([(12, w) for w in words])
    p[19] = seq
    lines.append(line(1, p, f"EDA, sequence {seq}"))

# Acceleration at 32 Hz, the wrist at rest; packet 4 was lost on the air.
for seq in (1, 2, 3, 5):
    p = bytearray(20)
    for i in range(6):
        p[3 * i:3 * i + 3] = bytes([(2 + i % 2) & 0xFF, (-5 & 0xFF), 62 + (i % 3)])
    p[19] = seq
    lines.append(line(2, p, f"acceleration, sequence {seq}" + (" (4 missing)" if seq == 5 else "")))

# Skin temperature, eight raw readings.
p = bytearray(20)
for i, v in enumerate([3305, 3306, 3306, 3307, 3307, 3308, 3308, 3309]):
    p[2 * i:2 * i + 2] = v.to_bytes(2, "little", signed=True)
lines.append(line(3, p, "temperature"))

# Battery: the first packet after a reset gives one reading, later ones fourteen.
for base in (912, 911):
    lines.append(line(4, bits([(10, base - k // 4) for k in range(16)]), "battery"))

# A button press.
lines.append(line(5, bytearray((1718000000).to_bytes(4, "little")) + bytearray(16), "tag"))

with open(os.path.join(HERE, "demo_packets.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
