#!/usr/bin/python3
"""Writes the seed corpora of fuzz_calibration, fuzz_numerics,
fuzz_filter_design and fuzz_device_path. The first three read their input
with libFuzzer's FuzzedDataProvider, which takes integers from the end of the
data, most significant byte first; Provider below lays values out in that order so a
seed spells a realistic call sequence (a generation-4 run whose slow reading
steps by 9, generation-3 runs on each calibration set, filters with the
parameters the device path uses). With --simulator it also writes
fuzz_device_path seeds from simulated wear periods."""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class Provider:
    def __init__(self):
        self.tail = bytearray()  # bytes in consumption order

    def integral(self, value, lo, hi):
        span, width = hi - lo, 0
        while width < 8 and (span >> (8 * width)) > 0:
            width += 1
        self.tail += (value - lo).to_bytes(width, "big") if width else b""
        return self

    def u8(self, v): return self.integral(v, 0, 255)
    def i8(self, v): return self.integral(v, -128, 127)
    def i16(self, v): return self.integral(v, -32768, 32767)
    def u16(self, v): return self.integral(v, 0, 65535)
    def boolean(self, v): return self.u8(1 if v else 0)

    def probability(self, p):
        return self.integral(int(p * (2**64 - 1)), 0, 2**64 - 1)

    def data(self):
        return bytes(reversed(self.tail))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def calibration_seeds():
    def run(version2, generation, samples, rowcase=0):
        p = Provider().integral(generation, 0, 5).i8(version2).integral(rowcase, 0, 3)
        if rowcase == 1:
            p.integral(2500, -2**31, 2**31 - 1)
        for op, fast, slow in samples:
            p.u8(op).i16(fast).u16(slow)
        return p.data()

    rng = random.Random(4)
    cora = [(3, 600 + rng.randint(-20, 20), 1000 - 9 * (k // 40)) for k in range(400)]
    write("fuzz_calibration", "cora_run_slow_steps", run(0, 4, cora))
    for v2, slow in ((3, 32), (4, 700), (1, 1800)):
        samples = [(0, 300 + rng.randint(-150, 150), slow + 32 * (k // 50)) for k in range(200)]
        write("fuzz_calibration", f"brio_rev{v2}", run(v2, 3, samples, rowcase=1 if v2 == 1 else 0))
    mixed = [(k % 8 | (0x40 if k % 16 == 7 else 0), rng.randint(0, 1023), rng.randint(0, 4200)) for k in range(64)]
    write("fuzz_calibration", "mixed_with_caller_matrix", run(5, 4, mixed))


def filter_seeds():
    # ButterFilter low-pass 0.5 with a 10-sample average, then online samples.
    p = Provider()
    p.integral(2, 0, 5).integral(1, 0, 7).integral(10 + 3, 0, 303)  # op butter, set low-pass, average 10
    p.integral(6, 0, 11).probability(0.5)
    p.integral(2, 0, 5).integral(3, 0, 7).integral(63, 1, 200)
    for k in range(64):
        p.boolean(True).integral(7, 0, 15).integral(1000 + 70000 + k, -70000, 70000)
    write("fuzz_filter_design", "butter_lowpass_online", p.data())
    # First-order band-pass designs as the library uses them.
    p = Provider()
    for which in (2, 0, 10):
        p.integral(0, 0, 5).integral(0, 0, 15).boolean(True).integral(1, 1, 8)
        p.integral(6, 0, 11).probability(0.028).integral(6, 0, 11).probability(0.034).integral(which, 0, 13)
    write("fuzz_filter_design", "first_order_designs", p.data())
    rng = random.Random(9)
    for k in range(4):
        write("fuzz_filter_design", f"random_{k}", bytes(rng.randrange(256) for _ in range(64 << k)))


def numerics_seeds():
    rng = random.Random(11)
    for routine in range(5):
        for k in range(2):
            body = bytes(rng.randrange(256) for _ in range(256 << (2 * k)))
            write("fuzz_numerics", f"routine{routine}_{k}", body + bytes([routine]))


def device_path_seeds():
    """fuzz_device_path reads the packet-stream layout of fuzz_packet_handler
    (control bytes 0xF0-0xF3 are call-order events there), so its seeds are
    those streams, plus one with every event between packets."""
    source = os.path.join(HERE, "corpus", "fuzz_packet_handler")
    for name in sorted(os.listdir(source)):
        with open(os.path.join(source, name), "rb") as f:
            data = f.read()
        write("fuzz_device_path", name, data)
        if name == "cora_all_types":
            # After the device byte: reset, packets, set-up again, close, INFO.
            body = data[1:]
            half = (len(body) // 42) * 21
            write("fuzz_device_path", "cora_with_events",
                  data[:1] + b"\xf0" + body[:half] + b"\xf1\xf2" + body[half:] + b"\xf3\xf2")


# Simulated wear periods (arguments of tavric-simulate) for fuzz_device_path.
SIMULATED = {
    "sim_gen4_16hz_walk_loss": ["-g", "4", "-d", "10", "-s", "walk", "--seed", "3", "--loss-rate", "0.05"],
    "sim_gen4_4hz_run_repeats": ["-g", "4", "--eda-rate", "4", "-d", "10", "-s", "run", "--seed", "5",
                                 "--repeat-rate", "0.05", "--first-sequence", "250"],
    "sim_gen4_mixed_tags": ["-g", "4", "-d", "40", "-s", "mixed", "--seed", "7", "--tag", "5", "--tag", "30"],
    "sim_gen3_rest": ["-g", "3", "-d", "10", "--seed", "2"],
    "sim_gen2_walk": ["-g", "2", "-d", "10", "-s", "walk", "--seed", "4"],
}


def simulated_device_path_seeds(simulator):
    """Packet streams of the simulator in fuzz_device_path's layout: the device
    byte from the stream's header, then per packet its index + 1 and the 20
    payload bytes after the host's prefix byte."""
    for name, args in SIMULATED.items():
        with tempfile.TemporaryDirectory() as tmp:
            stream = os.path.join(tmp, "packets.txt")
            subprocess.run([simulator, *args, "-o", stream], check=True, stdout=subprocess.DEVNULL)
            header, packets = {}, []
            with open(stream) as f:
                for line in f:
                    if line.startswith("#"):
                        if "=" in line:
                            key, _, value = line[1:].strip().partition("=")
                            header[key] = value
                    elif line.strip():
                        index, data = line.split()
                        packets.append((int(index), bytes.fromhex(data)))
        generation = int(header["generation"])
        versions = [int(v) for v in header["versions"].split(",")]
        eda16 = versions[4] == 2 and versions[5] > 317
        flags = (8 if eda16 else 0) | (16 if versions[1] == 2 else 0)
        device = next(b for b in range(32) if b % 5 == generation and b & 24 == flags)
        body = bytearray([device])
        for index, data in packets:
            body += bytes([index + 1]) + data[1:21]
        write("fuzz_device_path", name, bytes(body))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--simulator":
        simulated_device_path_seeds(sys.argv[2])
    elif len(sys.argv) != 1:
        sys.exit("usage: make_reliability_seeds.py [--simulator build/tools/simulator/tavric-simulate]")
    device_path_seeds()
    calibration_seeds()
    filter_seeds()
    numerics_seeds()
