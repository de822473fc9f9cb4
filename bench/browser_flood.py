#!/usr/bin/env python3
"""The browser backend under a flood of slow connections: how many of the
page's requests are answered while FLOOD connections send part of a request
head and nothing more, each replaced by a new one the moment the backend
drops it.

    bench/browser_flood.py [--bin build/tallowmere] [--flood 300 600] [--requests 60] [--head partial|none] [--processes 3]

For each flood size: starts `tallowmere --browser` on a scratch home, opens the
flood from --processes processes, waits until the backend has dropped as many flood
connections as there are, then sends the page's requests (GET / and POST
/ipc/data_directory in turn, each on a new connection, every third on one
kept connection) with the cookie the page holds, and prints one JSON line:
requests answered 200 of those sent, the other outcomes, and how many flood
connections the backend dropped meanwhile. Nothing is asserted.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def scratch_env(root):
    for d in ("home", "data", "run"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "run"), 0o700)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "TALLOWMERE_TEST_HOME": os.path.join(root, "home"),
        "TALLOWMERE_DATA_DIR": os.path.join(root, "data"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "TALLOWMERE_API_PORT": "0",
        "TALLOWMERE_PRICING_PRIMARY_BASE": "http://127.0.0.1:1",
        "TALLOWMERE_PRICING_SECONDARY_BASE": "http://127.0.0.1:1",
    }


def start_program(binary, root):
    out = open(os.path.join(root, "program.out"), "w+")
    proc = subprocess.Popen([binary, "--browser"], env=scratch_env(root), stdout=out,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        out.seek(0)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})", out.read())
        if m:
            return proc, int(m.group(1)), m.group(2)
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the program did not print its address")


class Flood:
    """`size` connections that send `head` and wait; one the backend closes is
    replaced at once. Run in a process of its own (several share a flood, so
    that it churns as fast as the backend drops), counting its drops in
    `dropped`."""

    def __init__(self, port, size, head, dropped, stop):
        self.port, self.size, self.head = port, size, head
        self.dropped, self.stop = dropped, stop

    def dial(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_WRITE, "new")

    def run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.size):
            self.dial(sel)
        while not self.stop.is_set():
            for key, _ in sel.select(0.05):
                s = key.fileobj
                if key.data == "new":
                    try:
                        if self.head:
                            s.send(self.head)
                        sel.modify(s, selectors.EVENT_READ, "sent")
                        continue
                    except OSError:
                        pass
                else:
                    try:
                        if s.recv(512):
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                sel.unregister(s)
                s.close()
                with self.dropped.get_lock():
                    self.dropped.value += 1
                self.dial(sel)
        for key in list(sel.get_map().values()):
            key.fileobj.close()


def ask(conn, i, port, cookie):
    headers = {"Cookie": cookie, "Origin": f"http://127.0.0.1:{port}"}
    if i % 2:
        conn.request("POST", "/ipc/data_directory", body="{}", headers=dict(headers, **{"Content-Type": "application/json"}))
    else:
        conn.request("GET", "/", headers=headers)
    res = conn.getresponse()
    res.read()
    return res.status


def flood_process(port, size, head, dropped, stop):
    Flood(port, size, head, dropped, stop).run()


def measure(binary, size, requests, head, processes):
    root = tempfile.mkdtemp(prefix="tm-flood-")
    proc = None
    try:
        proc, port, token = start_program(binary, root)
        cookie = f"tallowmere_token_{port}={token}"
        dropped, stop = multiprocessing.Value("q", 0), multiprocessing.Event()
        floods = [multiprocessing.Process(target=flood_process, daemon=True,
                                          args=(port, size // processes + (i < size % processes), head, dropped, stop))
                  for i in range(processes)]
        for f in floods:
            f.start()
        deadline = time.monotonic() + 30
        while dropped.value < size and time.monotonic() < deadline:
            time.sleep(0.02)
        dropped_before = dropped.value
        kept = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        outcomes = {}
        answered = 0
        began = time.monotonic()
        for i in range(requests):
            fresh = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn = kept if i % 3 == 2 else fresh
            try:
                status = ask(conn, i, port, cookie)
            except (OSError, http.client.HTTPException) as e:
                status = type(e).__name__
                if conn is kept:
                    kept = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            fresh.close()
            answered += status == 200
            outcomes[str(status)] = outcomes.get(str(status), 0) + 1
        seconds = time.monotonic() - began
        dropped_during = dropped.value - dropped_before
        stop.set()
        for f in floods:
            f.join()
        return {"flood": size, "head": "partial" if head else "none", "answered": answered, "of": requests,
                "outcomes": outcomes, "seconds": round(seconds, 2),
                "floodProcesses": processes,
                "floodDroppedDuring": dropped_during, "alive": proc.poll() is None}
    finally:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(REPO, "build", "tallowmere"))
    ap.add_argument("--flood", type=int, nargs="+", default=[300, 600])
    ap.add_argument("--requests", type=int, default=60)
    ap.add_argument("--head", choices=["partial", "none"], default="partial")
    ap.add_argument("--processes", type=int, default=3, help="processes sharing the flood")
    args = ap.parse_args()
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" if args.head == "partial" else b""
    for size in args.flood:
        print(json.dumps(measure(args.bin, size, args.requests, head, args.processes)), flush=True)


if __name__ == "__main__":
    main()
