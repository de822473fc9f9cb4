#!/usr/bin/env python3
"""Peak memory of the browser backend while it serves one big local picture
to many requests at once.

    bench/picture_memory.py [--bin build/tallowmere] [--mib 250] [--requests 16]

Starts `tallowmere --browser` on a scratch home, writes a picture of --mib MiB
(a PNG signature, the rest a hole: it costs no disk), asks for it through
/__file on --requests connections at once, each read to its end, and prints
one JSON line: the program's resident set before and at its peak (VmHWM), the
bytes each request got, and the wall time. Nothing is asserted.
"""
import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from browser_flood import start_program  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "tallowmere"))
    ap.add_argument("--mib", type=int, default=250)
    ap.add_argument("--requests", type=int, default=16)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tm-picture-")
    proc = None
    try:
        picture = os.path.join(root, "big.png")
        with open(picture, "wb") as f:
            f.write(PNG_SIGNATURE)
            f.truncate(args.mib << 20)
        proc, port, token = start_program(args.bin, root)
        headers = {"Cookie": f"tallowmere_token_{port}={token}"}
        target = "/__file?path=" + urllib.parse.quote(picture, safe="")
        time.sleep(1)
        before_kb = status_kb(proc.pid, "VmRSS")
        got = [0] * args.requests
        statuses = [None] * args.requests

        def fetch(i):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            conn.request("GET", target, headers=headers)
            res = conn.getresponse()
            statuses[i] = res.status
            while True:
                piece = res.read(1 << 20)
                if not piece:
                    break
                got[i] += len(piece)
            conn.close()

        began = time.monotonic()
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(args.requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - began
        print(json.dumps({"pictureMiB": args.mib, "requests": args.requests, "statuses": sorted(set(map(str, statuses))),
                          "bytesEach": sorted(set(got)), "rssBeforeMiB": round(before_kb / 1024, 1),
                          "peakRssMiB": round(status_kb(proc.pid, "VmHWM") / 1024, 1), "seconds": round(seconds, 2)}))
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
