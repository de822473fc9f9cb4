#!/usr/bin/env python3
"""A second review selection preview of the largest Claude Code session of a
generated home (its first 20,000 messages), with the token counts already
cached by the first, beside the two reads it builds on: read_session and
read_llm_trace of the same session (with the home's request captures). The
target: the second preview takes at most twice the two reads together.

    bench/review_preview.py --call build/tallowmere-call --home /work/data/material-big [--runs 3]

Prints one JSON object: the median wall seconds of each, and the ratio.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def env_for(home, captures, data):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT", "XDG_DATA_HOME")}
    # Price refreshes go nowhere: a closed loopback port.
    env.update(HOME=home, TALLOWMERE_TEST_HOME=home, TALLOWMERE_DATA_DIR=data,
               TALLOWMERE_PRICING_PRIMARY_BASE="http://127.0.0.1:1",
               TALLOWMERE_PRICING_SECONDARY_BASE="http://127.0.0.1:1")
    if captures:
        env["OTEL_LOG_RAW_API_BODIES"] = "file:" + captures
    return env


def timed_call(call, env, command, args):
    start = time.monotonic()
    out = subprocess.run([call, command, json.dumps(args)], env=env, stdout=subprocess.PIPE, check=False).stdout
    wall = time.monotonic() - start
    return wall, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--call", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--messages", type=int, default=20000)
    a = p.parse_args()
    home = os.path.abspath(a.home)
    with open(os.path.join(home, "bench-manifest.json")) as f:
        man = json.load(f)["claude"]
    path = os.path.join(home, man["largest"]["path"])
    captures = os.path.join(home, man["captures"]["root"]) if man.get("captures") else None
    with tempfile.TemporaryDirectory(prefix="review-preview-") as data:
        env = env_for(home, captures, data)
        read, trace, first, second = [], [], [], []
        for _ in range(a.runs):
            wall, out = timed_call(a.call, env, "read_session", {"agent": "claude", "path": path})
            read.append(wall)
            value = json.loads(out)["value"]
            wall, _ = timed_call(a.call, env, "read_llm_trace", {"agent": "claude", "path": path})
            trace.append(wall)
            messages = value["messages"]
            count = min(a.messages, len(messages))
            args = {"agent": "claude", "path": path, "watchDigest": value["watchDigest"],
                    "selectedIndices": list(range(count)), "contextIndices": [],
                    "turnStarts": [i for i in range(count) if messages[i]["role"] == "user"]}
            del value, messages
            line = ("review_selection_preview " + json.dumps(args) + "\n").encode()
            proc = subprocess.Popen([a.call, "--lines"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            replies = []
            for walls in (first, second):
                start = time.monotonic()
                proc.stdin.write(line)
                proc.stdin.flush()
                replies.append(proc.stdout.readline())
                walls.append(time.monotonic() - start)
            proc.stdin.close()
            proc.wait()
            reply = json.loads(replies[-1])
            if not reply.get("ok"):
                sys.exit("preview failed: %s" % reply)
        ref = statistics.median(read) + statistics.median(trace)
        print(json.dumps({
            "messages": count, "preview": reply["value"],
            "read_session": round(statistics.median(read), 3),
            "read_llm_trace": round(statistics.median(trace), 3),
            "first_preview": round(statistics.median(first), 3),
            "second_preview": round(statistics.median(second), 3),
            "ratio": round(statistics.median(second) / ref, 2),
            "target": "second_preview <= 2 x (read_session + read_llm_trace)",
            "load": os.getloadavg()[0],
        }))


if __name__ == "__main__":
    main()
