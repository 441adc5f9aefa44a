#!/usr/bin/env python3
"""Writes the seed requests of the stub fuzz target into fuzz/corpus_stub.

Each seed is: a target byte (0 root, 1 session), the module byte, the method
id and well-formed arguments, so that the fuzzer starts from requests the
server answers and mutates from there.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(s):
    b = s.encode()
    return struct.pack("<i", len(b)) + b


def i32(v):
    return struct.pack("<i", v)


TWO_TEXTS = text("10.2.1") + text("1.1.1")
SEEDS = {
    "root_query": b"\x00" + b"\x00" + i32(0),
    "root_release": b"\x00" + b"\x01" + i32(1) + i32(1),
    "register_client": b"\x00" + b"\x01" + i32(2) + text("service-tool"),
    "get_server": b"\x00" + b"\x01" + i32(3),
    "session_release": b"\x01" + b"\x01" + i32(4) + i32(1),
    "get_filtered_ei_items": b"\x01" + b"\x01" + i32(9) + i32(1),
    "get_tests": b"\x01" + b"\x01" + i32(14) + i32(3),
    "get_errors_sorted": b"\x01" + b"\x01" + i32(18),
    "get_error_description": b"\x01" + b"\x01" + i32(21) + text("CSN-1001"),
    "get_tree_part": b"\x01" + b"\x01" + i32(23) + text("1") + i32(2) + i32(6) + i32(7) + i32(1),
    "get_service_mri": b"\x01" + b"\x01" + i32(25) + text("10.2.1"),
}
# Every operation that takes two texts.
for method_id in (5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 19, 20, 22, 24):
    SEEDS[f"two_texts_{method_id}"] = b"\x01" + b"\x01" + i32(method_id) + TWO_TEXTS


def main():
    out = os.path.join(HERE, "corpus_stub")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
