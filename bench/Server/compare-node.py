#!/usr/bin/env python3
"""Pipes the same pipelined "health.ping" frames through three servers in one
run: orvane-core, a Node.js JSON-RPC peer and a C line echo (the pipe floor),
and prints the time of each, the ratios core/peer and core/floor, and the CPU
time (user + system) per request. Then measures single round trips on an idle
server: the median of sequential requests, each sent after the last answer.

Usage: compare-node.py --core PATH --peer DIR --floor PATH --work DIR [--requests N] [--round-trips N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def ping_frames(path, count):
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, "rb") as f:
            if sum(1 for _ in f) == count:
                return
    with open(path, "wb") as f:
        chunk = []
        for i in range(count):
            chunk.append(b'{"jsonrpc":"2.0","id":%d,"method":"health.ping"}\n' % i)
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


def pipelined(command, frames, expected_lines, cwd=None):
    """Wall time until the last answer and the child's CPU seconds."""
    feeder_read, feeder_write = os.pipe()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=feeder_read, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             cwd=cwd)
    os.close(feeder_read)

    def feed():
        with open(frames, "rb") as source, os.fdopen(feeder_write, "wb") as sink:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                sink.write(block)

    feeder = threading.Thread(target=feed)
    feeder.start()
    lines = 0
    first = b""
    while True:
        block = child.stdout.read1(1 << 20)
        if not block:
            break
        if not first:
            first = block[:400]
        lines += block.count(b"\n")
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    feeder.join()
    if lines != expected_lines or child.returncode != 0:
        sys.exit(f"{command[0]}: {lines} lines (expected {expected_lines}), exit {child.returncode}; "
                 f"first output {first[:200]!r}")
    return elapsed, usage.ru_utime + usage.ru_stime


def round_trips(command, count, greeting, cwd=None):
    """Median and 90th percentile of sequential round trips, in microseconds."""
    # Buffered both ways: an unbuffered readline() costs one read per byte,
    # which the figures would count as the peer's time. Each frame is flushed.
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             cwd=cwd)
    out = child.stdout
    if greeting:
        out.readline()
    times = []
    for i in range(count + 50):
        frame = b'{"jsonrpc":"2.0","id":%d,"method":"health.ping"}\n' % i
        start = time.perf_counter_ns()
        child.stdin.write(frame)
        child.stdin.flush()
        line = out.readline()
        end = time.perf_counter_ns()
        if not line.endswith(b"\n"):
            sys.exit(f"{command[0]}: no answer to round trip {i}")
        if i >= 50:  # the first ones warm up
            times.append((end - start) / 1000)
    child.stdin.close()
    child.wait()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--peer", required=True, help="folder holding node-peer.mjs and its node_modules")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--round-trips", type=int, default=1000)
    options = parser.parse_args()

    frames = os.path.join(options.work, f"pings-{options.requests}.ndjson")
    ping_frames(frames, options.requests)
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as profile:
        core = [options.core, "--profile", profile, "--identity", "development"]
        peer = ["node", "node-peer.mjs"]
        floor = [options.floor]
        n = options.requests
        runs = {
            "orvane-core": pipelined(core, frames, n + 1),  # "hello" comes first
            "node peer": pipelined(peer, frames, n, cwd=options.peer),
            "line echo": pipelined(floor, frames, n),
        }
        print(f"{n:,} pipelined health.ping frames, one run:")
        for name, (seconds, cpu) in runs.items():
            print(f"  {name:12} {seconds:7.3f} s   {n / seconds:12,.0f} requests/s   "
                  f"CPU {cpu / n * 1e6:6.3f} us/request")
        core_time, core_cpu = runs["orvane-core"]
        peer_time, peer_cpu = runs["node peer"]
        floor_time, floor_cpu = runs["line echo"]
        print(f"  core/peer time {core_time / peer_time:.3f} (the core is {peer_time / core_time:.2f}x as fast); "
              f"CPU {core_cpu / peer_cpu:.3f}")
        print(f"  core/floor time {core_time / floor_time:.3f}; CPU {core_cpu / floor_cpu:.3f}")

        if options.round_trips > 0:
            print(f"single round trips on an idle server, median (90th percentile) of {options.round_trips:,}:")
            # The line echo buffers its answers until it ends: it has no round trip.
            for name, command, greeting, cwd in (("orvane-core", core, True, None),
                                                 ("node peer", peer, False, options.peer)):
                median, p90 = round_trips(command, options.round_trips, greeting, cwd)
                print(f"  {name:12} {median:8.1f} us ({p90:.1f} us)")


if __name__ == "__main__":
    main()
