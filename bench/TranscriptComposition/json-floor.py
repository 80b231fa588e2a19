#!/usr/bin/env python3
"""CPython's floor for reading revision files: each file named on standard
input (one path a line) is read, parsed with json.loads, printed compact with
json.dumps as JSON.stringify prints it, and the SHA-256 of that text taken.
Prints the processor time of the loop in seconds, then one digest a file."""
import hashlib
import json
import sys
import time

paths = [line.rstrip("\n") for line in sys.stdin if line.strip()]
digests = []
started = time.process_time()
for path in paths:
    with open(path, "rb") as file:
        value = json.loads(file.read())
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    digests.append(hashlib.sha256(text.encode("utf-8")).hexdigest())
took = time.process_time() - started
sys.stdout.write("%.6f\n" % took)
sys.stdout.write("\n".join(digests) + "\n")
