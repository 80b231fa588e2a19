#!/usr/bin/env python3
"""Writes the seed corpora of tests/fuzz/corpus/<target>/ from the cases of the
unit tests: JSON texts and frames taken from their tables, the wire examples
of the record definitions, and small WebM and WAV files built the way the
container tests build theirs. Run from anywhere; rewrites the corpus folders."""

import hashlib
import json
import re
import struct
import subprocess
from pathlib import Path

root = Path(__file__).resolve().parents[2]
corpus = root / "tests/fuzz/corpus"


def write(target, seeds):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    unique = {}
    for seed in seeds:
        if isinstance(seed, str):
            seed = seed.encode("utf-8", "surrogatepass")
        unique[hashlib.sha1(seed).hexdigest()[:16]] = seed
    for name, seed in sorted(unique.items()):
        (folder / name).write_bytes(seed)
    print(f"{target}: {len(unique)} seeds")


def cpp_literals(path):
    """The string literals of a C++ source (raw and plain, adjacent ones joined)."""
    text = (root / path).read_text()
    out = []
    pattern = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
    for m in pattern.finditer(text):
        if m.group(2) is not None:
            out.append(m.group(2))
        else:
            body = m.group(3)
            try:
                out.append(bytes(body, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8", "surrogateescape"))
            except (UnicodeDecodeError, UnicodeEncodeError):
                out.append(body)
    return out


def json_like(literals):
    return [s for s in literals if s and (s[0] in '[{"-0123456789 \t\ntfn\ufeff' or s.startswith("\xef"))]


# --- JSON texts of the two readers' tests ---
write("jsvalue", json_like(cpp_literals("tests/CoreJS/JSValueTests.cpp")) +
      ['{"b":1,"a":[1,2.5,-0,1e400,"\\u00e9\\ud83d\\ude00"],"a":null}', '\ufeff{"k":"v"}'])
write("jsonvalue", json_like(cpp_literals("tests/CoreProtocol/JSONValueTests.cpp")) +
      ['{"a/b":"c/d","n":[1e-7,123456789012345680000,-0.0]}'])

# --- wire examples: "<definition>\n<json>" per committed definition file ---
schema_seeds = []
tracked = subprocess.run(["git", "ls-files", "src/CoreProtocol/Records/*.json"], cwd=root,
                         capture_output=True, text=True, check=True).stdout.split()
for path in tracked:
    definitions = json.loads((root / path).read_text())
    for name, definition in definitions.get("types", {}).items():
        examples = definition.get("examples", {})
        for group in ("accepted", "refused", "schemaRefused"):
            for example in examples.get(group, []):
                schema_seeds.append(name + "\n" + json.dumps(example, ensure_ascii=False))
write("wire_schema", schema_seeds)

# --- transfer operations: op byte, then its arguments (see TransferFuzz.cpp) ---
def op_append(chunk, fresh=True, pick=0):
    return bytes([0x10 if fresh else 0x00]) + (b"" if fresh else bytes([pick])) + bytes([len(chunk)]) + chunk


def op_text(text, raw=b"", fresh=True, pick=0):
    return (bytes([0x11 if fresh else 0x01]) + bytes([len(text)]) + text + bytes([len(raw)]) + raw +
            (b"" if fresh else bytes([pick])))


write("transfers", [
    op_append(b"ABC") + op_append(b"DEF", fresh=False) + bytes([2, 0]),
    op_text(b"QQ==") + op_text(b"QUJD", fresh=False) + bytes([2, 0]),
    op_text(b"Q===") + op_text(b"QQ=") + op_text(b"QQ==\n") + op_text(b""),
    bytes([4, 5]) + b"hello" + bytes([0, 9]),
    op_append(b"x" * 40) + bytes([3, 0, 7]) + bytes([2, 0xFF]),
])

# --- WebM: the container tests' builders ---
def vint_size(n):
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return ((1 << (7 * length)) | n).to_bytes(length, "big")
    raise ValueError(n)


def el(id_, payload):
    return id_.to_bytes((id_.bit_length() + 7) // 8, "big") + vint_size(len(payload)) + payload


def uint_el(id_, value):
    return el(id_, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def open_el(id_):
    return id_.to_bytes((id_.bit_length() + 7) // 8, "big") + bytes([0x01] + [0xFF] * 7)


def opus_head(channels=1):
    return b"OpusHead" + bytes([1, channels]) + struct.pack("<HIhB", 0, 48000, 0, 0)


def ebml_header(doc="webm"):
    return el(0x1A45DFA3, uint_el(0x4286, 1) + el(0x4282, doc.encode()))


def track_entry(number=1, type_=2, codec="A_OPUS", channels=1, frequency=b"\x47\x3b\x80\x00", private=True):
    entry = uint_el(0xD7, number) + uint_el(0x83, type_) + el(0x86, codec.encode())
    if private:
        entry += el(0x63A2, opus_head(channels))
    audio = (el(0xB5, frequency) if frequency else b"") + uint_el(0x9F, channels)
    return el(0xAE, entry + el(0xE1, audio))


def webm_start(scale=1_000_000, **entry):
    return (ebml_header() + open_el(0x18538067) + el(0x1549A966, uint_el(0x2AD7B1, scale)) +
            el(0x1654AE6B, track_entry(**entry)))


def simple_block(relative, frame, flags=0x80, track=0x81):
    return el(0xA3, bytes([track]) + struct.pack(">h", relative) + bytes([flags]) + frame)


def cluster(timecode, blocks, known=True):
    body = uint_el(0xE7, timecode) + b"".join(blocks)
    return el(0x1F43B675, body) if known else open_el(0x1F43B675) + body


a = bytes([0xFC, 0xFF, 0xFE])
b = bytes([0xF8, 0x01, 0x02, 0x03])
two = webm_start() + cluster(0, [simple_block(0, a), simple_block(20, b)], known=False)
write("webm_demuxer", [
    two, two[:-1], two[:-5], webm_start(),
    webm_start() + cluster(0, [simple_block(0, a)], known=False) + cluster(1000, [simple_block(0, b)], known=False),
    webm_start() + cluster(0, [simple_block(0, a)]) + cluster(1000, [simple_block(0, b)], known=False),
    webm_start() + cluster(0, [simple_block(0, a)], known=False) + el(0x1C53BB6B, bytes(5)) +
    cluster(1000, [simple_block(0, b)], known=False),
    webm_start() + cluster(0, [el(0xA0, el(0xA1, bytes([0x81, 0, 0, 0x80]) + a))], known=False),
    webm_start() + cluster(0, [simple_block(0, a, 0x82)], known=False),
    webm_start(channels=2) + cluster(5, [simple_block(-3, a)]),
    webm_start(frequency=b"\x40\xe7\x70\x00\x00\x00\x00\x00") + cluster(0, [simple_block(0, a)]),
    webm_start(scale=1000) + cluster((1 << 62) - 1, [simple_block(0, a)], known=False),
    ebml_header() + el(0xEC, bytes(3)) + open_el(0x18538067) + el(0x1654AE6B, track_entry()),
    ebml_header() + el(0x18538067, el(0x1654AE6B, track_entry()) + cluster(0, [simple_block(0, a)])) + b"\x08\x00",
    webm_start() + open_el(0x1F43B675) + el(0xE7, bytes(9)) + simple_block(0, a),
])

# --- WAV: the header our writer makes, and the decoder tests' refusals ---
def wav(channels, rate, pcm, riff_extra=0, fmt_size=16, bits=16):
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm) + riff_extra) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", fmt_size, 1, channels, rate, rate * channels * 2, channels * 2, bits) +
            b"data" + struct.pack("<I", len(pcm)) + pcm)


pcm = bytes(range(64))
write("wave_header", [
    wav(1, 16000, pcm), wav(2, 48000, pcm), wav(1, 48000, pcm[:2]), wav(2, 16000, pcm[:6]),
    wav(1, 44100, pcm), wav(3, 48000, pcm[:6]), wav(1, 16000, pcm, riff_extra=2), wav(1, 16000, pcm, bits=8),
    wav(2, 48000, pcm[:3]), wav(1, 16000, b""), wav(1, 16000, pcm)[:44],
])

# --- server frames: the server tests' tables, several frames per seed ---
frames = [s for s in cpp_literals("tests/CoreDomain/Server/CoreServerTests.cpp") if s.startswith("{") and '"method"' in s]
flows = [
    '{"jsonrpc":"2.0","id":1,"method":"hello"}',
    '{"jsonrpc":"2.0","id":2,"method":"test.echo","params":{"a":[1,2]}}',
    '{"jsonrpc":"2.0","id":3,"method":"test.deferred","params":{"b":"x/y"}}',
    '{"jsonrpc":"2.0","id":"o","method":"test.ordered","params":{"z":1,"a":2}}',
    '{"jsonrpc":"2.0","id":4,"method":"test.fail","params":{"code":-32000,"message":"no"}}',
    '{"jsonrpc":"2.0","id":5,"method":"test.twice","params":{}}',
    '{"jsonrpc":"2.0","id":6,"method":"test.notify","params":{"count":2}}',
    '{"jsonrpc":"2.0","id":7,"method":"health.subscribe"}',
    '{"jsonrpc":"2.0","id":8,"method":"health.get"}',
    '{"jsonrpc":"2.0","id":9,"method":"shutdown"}',
]
upload = [
    '{"jsonrpc":"2.0","id":20,"method":"core.transfer.append","params":{"bytes":"eyJ6IjoxLA=="}}',
    '{"jsonrpc":"2.0","id":21,"method":"core.transfer.append","params":{"transferId":"@transfer","bytes":"ImEiOjJ9"}}',
    '{"jsonrpc":"2.0","id":22,"method":"test.ordered","params":{"$transfer":"@transfer"}}',
    '{"jsonrpc":"2.0","id":23,"method":"test.echo","params":{"$transfer":"@transfer"}}',
]
seeds = ["\n".join(frames[i:i + 4]) + "\n" for i in range(0, len(frames), 4)]
seeds += ["\n".join(flows) + "\n", "\n".join(upload) + "\n", "\n".join(upload[:2] + upload[3:]) + "\n",
          '{"jsonrpc":"2.0","id":1,"method":"test.echo"', "\n\n[1,2]\n{}\n"]


# Frames at the size limits, written short with the target's "@fill:N:c;".
def filled(head, tail, fill="x", extra=0):
    count = 4194304 - len(head.encode()) - len(tail.encode()) + extra
    return f"{head}@fill:{count}:{fill};{tail}"


ping = '{"jsonrpc":"2.0","id":"s","method":"health.ping"}'
seeds += [
    filled('{"jsonrpc":"2.0","id":"', '","method":"no.such"}') + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":"', '","method":"health.ping"}') + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":1.', ',"method":"health.ping"}', "0") + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":2,"method":"health.ping"}', "", " ") + "\n" +
    filled('{"jsonrpc":"2.0","id":3,"method":"health.ping"}', "", " ", extra=1) + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":4,"method":"test.echo","params":{"text":"', '"}}') + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":5,"method":"test.ordered","params":{"text":"', '"}}') + "\n" + ping + "\n",
    filled('{"jsonrpc":"2.0","id":6,"method":"test.notify","params":{"text":"', '"}}') + "\n" + ping + "\n",
    '{"jsonrpc":"2.0","id":7,"method":"core.transfer.append","params":{"bytes":"@fill:2796200:A;AAA="}}\n'
    '{"jsonrpc":"2.0","id":8,"method":"core.transfer.append","params":{"transferId":"@transfer","bytes":"@fill:2796200:A;AAA="}}\n'
    '{"jsonrpc":"2.0","id":9,"method":"test.echo","params":{"$transfer":"@transfer"}}\n',
    "@fill:10000000:x;\n" + ping + "\n@fill:5000000:{;",
]
write("core_server", seeds)

# --- playback requests: a size choice byte (0: the 1,000-byte file), then the text ---
token = "0123456789abcdef" * 4
meeting = "0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a"
ranges = ["bytes=0-", "bytes=500-5000", "bytes=-200", "bytes=-2000", "bytes=999-999", "bytes=1000-", "bytes=5-4",
          "bytes=-0", "bytes=-", "bytes=0-1,5-6", "bytes = 0-1", "bytes= 0-1", "bytes=9007199254740992-",
          "bytes=0-" + "9" * 95, "bytes=0-" + "0" * 92, "bytes=-9007199254740991"]
urls = [f"orvane-audio://meeting/{meeting}/{source}?token={t}" for source, t in
        [("system-audio", token), ("microphone", token), ("system-audio", token[1:]),
         ("system-audio", token.upper()), ("system-audio", token + "&x=1"), ("camera", token)]]
urls += [f"orvane-audio://meeting/{meeting}/system-audio?token={token}#t", f"orvane-audio://meeting//microphone?token={token}",
         f"orvane-audio://meeting/{meeting}/system-audio/?token={token}", f"https://meeting/{meeting}/microphone?token={token}"]
write("playback_requests", [b"\x00" + text.encode() for text in ranges + urls] +
      [b"\x01\x01\x00bytes=0-", b"\x01\x00\x00bytes=0-", b"\x02\x00bytes=-1", b"\x02\x01bytes=9007199254740990-",
       b"\x03" + struct.pack("<q", -5) + b"bytes=0-"])
