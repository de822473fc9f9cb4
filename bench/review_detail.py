#!/usr/bin/env python3
"""Peak memory of review_detail on a large stored report.

    bench/review_detail.py [--call build/tallowmere-call] [--mib 150] [--repeat 3]

A stand-in runtime (this script, on a free loopback port, with its credential
in a temporary data folder) answers GET /api/reviews/<id> with a report of the
given size: many small evidence objects, keys in byte order, as a runtime that
writes sorted JSON sends it. Each run is its own tallowmere-call process, its
reply sent to /dev/null; the row gives the median wall time, the largest
resident set and its ratio to the report's size (the target is under 3).
"""

import argparse
import hashlib
import hmac
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading

CREDENTIAL = "0123456789abcdef" * 4
RUN = "9f1c0e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6"


def report_bytes(mib):
    target = mib * 1024 * 1024
    item = {"blockIndex": 3, "id": "M12.B3", "label": "selected · assistant · text", "messageIndex": 12,
            "sha256": "ab" * 32, "text": "x" * 200}
    one = json.dumps(item, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    count = max(1, (target - 64) // (len(one) + 1))
    head = b'{"evidence":['
    tail = b'],"promptVersion":"execution-2-review"}'
    return head + b",".join([one] * count) + tail


def serve(report, data):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path == "/v1/runtime/status":
                challenge = self.headers.get("X-Tallowmere-Challenge", "")
                port = self.server.server_address[1]
                proof = hmac.new(bytes.fromhex(CREDENTIAL), f"{port}\n{challenge}".encode(), hashlib.sha256)
                body = b'{"status":"READY"}'
                self.send_response(200)
                self.send_header("X-Tallowmere-Proof", proof.hexdigest())
            elif self.path == "/api/reviews/" + RUN:
                body = report
                self.send_response(200)
            else:
                body = b'{"code":"REVIEW_NOT_FOUND"}'
                self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    os.makedirs(os.path.join(data, "evidence"), exist_ok=True)
    with open(os.path.join(data, "evidence", "local-api.token"), "w") as f:
        f.write(CREDENTIAL)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--call", default=os.path.join(os.path.dirname(__file__), "..", "build", "tallowmere-call"))
    ap.add_argument("--mib", type=int, default=150)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    report = report_bytes(args.mib)
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as home:
        server = serve(report, data)
        env = {k: v for k, v in os.environ.items()
               if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT")}
        env.update(TALLOWMERE_TEST_HOME=home, HOME=home, TALLOWMERE_DATA_DIR=data,
                   TALLOWMERE_API_PORT=str(server.server_address[1]), TALLOWMERE_RESOURCE_DIR=home)
        runs = []
        for _ in range(args.repeat):
            with tempfile.NamedTemporaryFile("r") as timing, open(os.devnull, "wb") as null:
                done = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", timing.name, args.call,
                                       "review_detail", json.dumps({"id": RUN})], stdout=null,
                                      stderr=subprocess.PIPE, env=env)
                if done.returncode != 0:
                    sys.exit("review_detail failed: " + done.stderr.decode(errors="replace"))
                wall, peak_kb = timing.read().split()[-2:]
                runs.append((float(wall), int(peak_kb) / 1024.0))
        server.shutdown()
    size = len(report) / 1024 / 1024
    wall = statistics.median(r[0] for r in runs)
    peak = max(r[1] for r in runs)
    print("| report MiB | wall s | peak MiB | peak / size |")
    print("|---|---|---|---|")
    print(f"| {size:.1f} | {wall:.2f} | {peak:.1f} | {peak / size:.2f} |")


if __name__ == "__main__":
    main()
