#!/usr/bin/env python3
"""read_llm_trace of a Codex thread whose trace bundle keeps its payloads in
zstd shards, in the two shapes that once cost minutes:

  bomb   one shard of about 67 KB that decodes to far more than the 64 MiB a
         shard may hold, named by 5,000 inferences (it fails; each reference
         once decoded it again: 310 s);
  large  two shards that each decode to just under 64 MiB, holding the
         request and response bodies of 500 inferences (each reference once
         decoded its shard again: 39 s).

    bench/trace_shards.py [--call build/tallowmere-call] [--repeat 3] [--only bomb|large]

Each case is a Codex home in a temporary folder with one bundle,
tallowmere/request-traces/trace-1-THREAD, read as codex://THREAD (from the
bundle alone) by one tallowmere-call process per run. Prints one JSON line per
case: the median wall time, the largest resident set of the call (getrusage
through wait4) and the calls the reply holds. Needs the zstd program. Nothing
is asserted.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THREAD = "thr-bench"
ROLLOUT = "ro-bench"


def zstd(data=None, zeros=0):
    """One zstd frame of `data`, or of `zeros` zero bytes streamed in."""
    p = subprocess.Popen(["zstd", "-3", "-q", "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    chunks = []

    def pump():
        chunks.append(p.stdout.read())

    reader = threading.Thread(target=pump)
    reader.start()
    if data is not None:
        p.stdin.write(data)
    else:
        block = bytes(8 << 20)
        left = zeros
        while left > 0:
            p.stdin.write(block[:min(left, len(block))])
            left -= len(block)
    p.stdin.close()
    reader.join()
    if p.wait() != 0:
        raise SystemExit("zstd failed")
    return chunks[0]


def records(items):
    """The decoded bytes of a payload shard: per record a 2-byte id length, an
    8-byte body length (little-endian), the id, the body."""
    out = bytearray()
    for rid, body in items:
        rid, body = rid.encode(), body.encode()
        out += struct.pack("<HQ", len(rid), len(body)) + rid + body
    return bytes(out)


def event(payload, turn="tu1"):
    return json.dumps({"thread_id": THREAD, "rollout_id": ROLLOUT, "codex_turn_id": turn, "payload": payload})


def inference(i, shard, request_id, response_id):
    start = {"type": "inference_started", "inference_call_id": "inf-%d" % i, "model": "gpt-bench",
             "request_payload": {"shard": shard, "raw_payload_id": request_id}}
    lines = [event(start, "tu%d" % (i // 10))]
    if response_id:
        lines.append(event({"type": "inference_completed", "inference_call_id": "inf-%d" % i,
                            "response_id": "resp-%d" % i,
                            "response_payload": {"shard": shard, "raw_payload_id": response_id}}, "tu%d" % (i // 10)))
    return lines


def write_bundle(home, shards, trace_lines):
    bundle = os.path.join(home, ".codex", "tallowmere", "request-traces", "trace-1-" + THREAD)
    os.makedirs(os.path.join(bundle, "payloads"))
    with open(os.path.join(bundle, "manifest.json"), "w") as f:
        json.dump({"schema_version": 3, "rollout_id": ROLLOUT}, f)
    for number, frame in shards.items():
        with open(os.path.join(bundle, "payloads", "%06d.zst" % number), "wb") as f:
            f.write(frame)
    with open(os.path.join(bundle, "trace.jsonl"), "w") as f:
        f.write("\n".join(trace_lines) + "\n")
    return sum(len(frame) for frame in shards.values())


def make_bomb(home):
    frame = zstd(zeros=2040 << 20)
    lines = []
    for i in range(5000):
        lines += inference(i, 1, "req-%d" % i, None)
    return write_bundle(home, {1: frame}, lines), 5000


def make_large(home):
    limit = 64 << 20
    per_shard = 250
    # Each body is a request or a response of about an equal share of the
    # shard, a little under the limit in all.
    body_bytes = (limit - 4096) // (2 * per_shard) - 300
    shards, lines = {}, []
    for shard in (1, 2):
        items = []
        for k in range(per_shard):
            i = (shard - 1) * per_shard + k
            words = ("word%d " % i) * (body_bytes // (6 + len(str(i))))
            request = json.dumps({"instructions": "be brief", "input": [
                {"type": "message", "role": "user", "content": [{"type": "input_text", "text": words}]}]})
            response = json.dumps({"output_items": [
                {"type": "message", "role": "assistant", "id": "out-%d" % i,
                 "content": [{"type": "output_text", "text": "answer %d" % i}]}]})
            response += " " * max(0, body_bytes - len(response))
            items += [("req-%d" % i, request), ("resp-%d" % i, response)]
            lines += inference(i, shard, "req-%d" % i, "resp-%d" % i)
        decoded = records(items)
        assert len(decoded) <= limit, len(decoded)
        shards[shard] = zstd(decoded)
    return write_bundle(home, shards, lines), 2 * per_shard


def run(call, env):
    started = time.monotonic()
    p = subprocess.Popen([call, "read_llm_trace", json.dumps({"agent": "codex", "path": "codex://" + THREAD})],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - started
    reply = json.loads(out.decode().splitlines()[-1])
    return wall, usage.ru_maxrss, reply, status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--call", default=os.path.join(HERE, "..", "build", "tallowmere-call"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=["bomb", "large"])
    args = ap.parse_args()
    call = os.path.abspath(args.call)
    for name, make in (("bomb", make_bomb), ("large", make_large)):
        if args.only not in (None, name):
            continue
        root = tempfile.mkdtemp(prefix="tm-trace-shards-")
        try:
            home = os.path.join(root, "home")
            shard_bytes, inferences = make(home)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT",
                                "OTEL_LOG_RAW_API_BODIES", "XDG_DATA_HOME")}
            env.update(HOME=home, TALLOWMERE_TEST_HOME=home, TALLOWMERE_DATA_DIR=os.path.join(root, "data"),
                       TALLOWMERE_PRICING_PRIMARY_BASE="http://127.0.0.1:1",
                       TALLOWMERE_PRICING_SECONDARY_BASE="http://127.0.0.1:1")
            walls, peaks, calls = [], [], None
            for _ in range(args.repeat):
                wall, peak_kb, reply, status = run(call, env)
                if not reply.get("ok"):
                    raise SystemExit("%s: %s" % (name, reply.get("error")))
                walls.append(wall)
                peaks.append(peak_kb)
                calls = len(reply["value"].get("calls", []))
            print(json.dumps({"case": name, "shardBytes": shard_bytes, "inferences": inferences,
                              "seconds": round(statistics.median(walls), 2), "runs": [round(w, 2) for w in walls],
                              "peakRssMiB": round(max(peaks) / 1024, 1), "calls": calls}), flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
