#!/usr/bin/python3
"""Writes the seed corpus of fuzz_raw_log: raw packet logs as a streaming run
leaves them (the run header record, then 21 bytes of each host array, from its
second byte for a tag), made from the simulator's packet streams, and the
damaged shapes the decoder must answer: a truncated last record, records with
no run header, several runs in one log, a generation without a decoder.

    fuzz/make_raw_log_seeds.py build/tools/simulator/tavric-simulate
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "simulator"))
from packet_stream import read_stream, stream_run_header  # noqa: E402
FOLDER = os.path.join(HERE, "corpus", "fuzz_raw_log")

# Short wear periods (arguments of tavric-simulate): every generation, both
# EDA formats, losses, repeats and tags. Twelve seconds give the first heart
# rates and keep a log under libFuzzer's default 4096-byte input length:
# every BVP sample runs the whole cardiac path, so a longer log is slower.
SIMULATED = {
    "gen4_16hz_walk_tags": ["-g", "4", "-d", "12", "-s", "walk", "--seed", "3", "--tag", "1", "--tag", "8"],
    "gen4_4hz_run_loss": ["-g", "4", "--eda-rate", "4", "-d", "12", "-s", "run", "--seed", "5",
                          "--loss-rate", "0.05", "--repeat-rate", "0.05", "--first-sequence", "250"],
    "gen3_rest_tag": ["-g", "3", "-d", "12", "--seed", "2", "--tag", "5"],
    "gen2_walk": ["-g", "2", "-d", "8", "-s", "walk", "--seed", "4", "--tag", "3"],
}


def simulated_log(simulator, args):
    with tempfile.TemporaryDirectory() as tmp:
        stream = os.path.join(tmp, "packets.txt")
        subprocess.run([simulator, *args, "-o", stream], check=True, stdout=subprocess.DEVNULL)
        header, records = read_stream(stream)
    return stream_run_header(header), records


def write(name, data):
    os.makedirs(FOLDER, exist_ok=True)
    with open(os.path.join(FOLDER, name), "wb") as f:
        f.write(data)


def main(simulator):
    logs = {name: simulated_log(simulator, args) for name, args in SIMULATED.items()}
    for name, (head, records) in logs.items():
        write(name, head + b"".join(records))

    head4, records4 = logs["gen4_16hz_walk_tags"]
    head3, records3 = logs["gen3_rest_tag"]
    whole = head4 + b"".join(records4[:100])
    write("truncated_last_record", whole + records4[100][:9])
    write("no_run_header", b"".join(records4[:60]))
    write("records_before_the_header", b"".join(records3[:20]) + head4 + b"".join(records4[:60]))
    write("two_runs", head4 + b"".join(records4[:80]) + head3 + b"".join(records3[:60]))
    unknown = bytearray(head4)
    unknown[13] = 0  # the bridge logs 0 for a generation it does not know
    write("unknown_generation_then_known", bytes(unknown) + b"".join(records4[:30]) + head3 +
          b"".join(records3[:40]))
    write("header_only", head4)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_raw_log_seeds.py build/tools/simulator/tavric-simulate")
    main(sys.argv[1])
