"""Reads tavric-simulate's packet stream files and turns them into the raw
packet log a streaming run would leave: the run header record, then 21 bytes
of each host array (from its second byte for a tag, characteristic 5), as
the library's handlePacket logs them. Shared by the tests and the fuzz seed
generator so that both build logs the same way."""


def read_stream(path):
    """The stream's "# key=value" header as a dict, and the logged 21-byte
    record of every packet in arrival order."""
    header, records = {}, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                key, _, value = line[1:].strip().partition("=")
                header[key.strip()] = value.strip()
            elif line:
                index, hexbytes = line.split(None, 1)
                data = bytes.fromhex(hexbytes)
                records.append(data[1:22] if int(index) == 5 else data[:21])
    return header, records


def run_header(device_id, generation, versions):
    """The 21-byte run header record: versions are version1..version6."""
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


def stream_run_header(header):
    """The run header record of a stream, from its header."""
    versions = [int(v) for v in header["versions"].split(",")]
    return run_header(header["device_id"], int(header["generation"]), versions)
