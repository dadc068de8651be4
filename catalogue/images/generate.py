#!/usr/bin/env python3
"""Writes the eight sample firmware images into a folder.

The contents are deterministic pseudo-random bytes, so that a byte sent to the wrong address is
caught by any comparison, and they keep the relations of the real images: the three MCU images
share their first 8192 bytes (never sent to the device) and differ after them; the other five
contents are distinct streams. Usage: generate.py OUT_DIR NAME=SIZE...
"""
import hashlib
import os
import sys

MCU_SHARED_PREFIX = 8192


def stream(label, size):
    """size bytes of SHA-256 in counter mode, keyed by label."""
    out = bytearray()
    counter = 0
    key = label.encode()
    while len(out) < size:
        out += hashlib.sha256(key + counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(out[:size])


def content(name, size):
    if name.startswith("mcu_"):
        return stream("mcu-shared", MCU_SHARED_PREFIX) + stream(name, size - MCU_SHARED_PREFIX)
    return stream(name, size)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for pair in argv[2:]:
        name, size = pair.split("=")
        data = content(name, int(size, 0))
        path = os.path.join(out_dir, name + ".bin")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
