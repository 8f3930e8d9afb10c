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


def run_header(device_id, generation, versions):
    """The run header record from its byte layout."""
    r = bytearray(21)
    r[0] = 0x34
    for pair in range(3):
        text = device_id[2 * pair:2 * pair + 2]
        r[5 + pair] = int(text, 16) & 0xFF if text else 0
    r[13] = generation & 0xFF
    r[14], r[15], r[16], r[17] = (v & 0xFF for v in versions[1:5])
    r[18], r[19] = versions[5] & 0xFF, (versions[5] >> 8) & 0xFF
    r[20] = 7
    return bytes(r)


def simulated_log(simulator, args):
    with tempfile.TemporaryDirectory() as tmp:
        stream = os.path.join(tmp, "packets.txt")
        subprocess.run([simulator, *args, "-o", stream], check=True, stdout=subprocess.DEVNULL)
        header, records = {}, []
        with open(stream) as f:
            for line in f:
                line = line.strip()
                if line.startswith("#"):
                    key, _, value = line[1:].strip().partition("=")
                    header[key.strip()] = value.strip()
                elif line:
                    index, hexbytes = line.split(None, 1)
                    data = bytes.fromhex(hexbytes)
                    records.append(data[1:22] if int(index) == 5 else data[:21])
    versions = [int(v) for v in header["versions"].split(",")]
    head = run_header(header["device_id"], int(header["generation"]), versions)
    return head, records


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
