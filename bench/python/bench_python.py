#!/usr/bin/env python3
"""What the Python module adds to a call and to a decode, against C++ in the same run.

  bench_python.py --build BUILD [--calls N] [--decodes N]

Starts BUILD's demo server in a runtime folder of its own and, on one
connection, times is_test_implemented from Python and the same call made from
C++ (specdbi._bench), then decodes the wire bytes of a 200-item answer of
getFilteredEiItems into Python objects and, in C++, into the library's
values. Prints the medians and their ratios, and the targets (a call 1.5x,
a decode 3x); the exit status is 0 whichever way they come out, since timings
on a shared machine are figures, not verdicts.
"""

import argparse
import ctypes
import glob
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CALL_TARGET = 1.5
DECODE_TARGET = 3.0


def median_us(times_ns):
    return statistics.median(times_ns) / 1000.0


def items_200(database):
    """200 engine-information items made from the database's, each its own MRIs."""
    items = []
    for n in range(200):
        item = dict(database["items"][n % len(database["items"])])
        item["technical_mri"] = f"{item['technical_mri']}.{n}"
        item["service_mri"] = f"{item['service_mri']}.{n}"
        items.append(item)
    return items


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--decodes", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import specdbi

    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    database_path = os.path.join(source, "examples", "specdb_database.json")
    with open(database_path, encoding="utf-8") as f:
        database = json.load(f)
    server_program = os.path.join(build, "examples", "specdbi_demo_server")
    if not glob.glob(server_program):
        print(f"bench_python: no demo server at {server_program}", file=sys.stderr)
        return 1

    folder = tempfile.mkdtemp(prefix="specdbi-bench-")
    os.chmod(folder, 0o700)
    os.environ["IPC2_RUNTIME_DIR"] = folder
    # A crash of this script takes the server with it (PR_SET_PDEATHSIG).
    server = subprocess.Popen([server_program, database_path], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGKILL))
    try:
        deadline = time.monotonic() + 60
        line = server.stdout.readline()
        while line and "ready" not in line and time.monotonic() < deadline:
            line = server.stdout.readline()
        if "ready" not in line:
            print("bench_python: the demo server did not start", file=sys.stderr)
            return 1
        with specdbi.connect().get_server() as session:
            call = session.is_test_implemented
            for _ in range(200):  # warm both paths
                call("10.3.20", "1.2.20")
            specdbi._bench.cpp_is_test_implemented(session, "10.3.20", "1.2.20", 200)
            # In turns, so that a change of the machine's load meets both alike.
            python_ns, cpp_ns = [], []
            clock = time.perf_counter_ns
            turn = max(args.calls // 10, 1)
            for _ in range(0, args.calls, turn):
                for _ in range(turn):
                    start = clock()
                    call("10.3.20", "1.2.20")
                    python_ns.append(clock() - start)
                cpp_ns += specdbi._bench.cpp_is_test_implemented(session, "10.3.20", "1.2.20",
                                                                 turn)
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)

    wire = specdbi._bench.encode_ei_items([specdbi.EiItem.from_dict(i) for i in items_200(database)])
    decode = specdbi._bench.decode_ei_items
    for _ in range(20):
        decode(wire)
    # As in the C++ loop, the values are freed outside the time measured.
    cpp_decode_ns = []
    turn = max(args.decodes // 10, 1)
    decode_ns = []
    for _ in range(0, args.decodes, turn):
        for _ in range(turn):
            start = time.perf_counter_ns()
            decoded = decode(wire)
            decode_ns.append(time.perf_counter_ns() - start)
            del decoded
        cpp_decode_ns += specdbi._bench.cpp_decode_ei_items(wire, turn)
    # What a script that reads every field pays on top: the whole answer as dicts.
    items = decode(wire)
    dict_ns = []
    for _ in range(max(args.decodes // 10, 1)):
        start = time.perf_counter_ns()
        [i.to_dict() for i in items]
        dict_ns.append(time.perf_counter_ns() - start)

    call_ratio = median_us(python_ns) / median_us(cpp_ns)
    decode_ratio = median_us(decode_ns) / median_us(cpp_decode_ns)
    print(f"isTestImplemented across processes, p50 of {args.calls}: Python "
          f"{median_us(python_ns):.1f} us, C++ {median_us(cpp_ns):.1f} us: "
          f"{call_ratio:.2f}x (target <= {CALL_TARGET}x)")
    print(f"decoding the 200-item answer ({len(wire)} bytes), p50 of {args.decodes}: Python "
          f"objects {median_us(decode_ns):.0f} us, C++ {median_us(cpp_decode_ns):.0f} us: "
          f"{decode_ratio:.2f}x (target <= {DECODE_TARGET}x)")
    print(f"then every item's to_dict(): {median_us(dict_ns):.0f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
