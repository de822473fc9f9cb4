#!/usr/bin/env python3
"""The review runtime's budgets, through tallowmere-call with an instant model.

    bench/review_runtime.py [--call build/tallowmere-call] [--repeat 5] [--only NAME]

Four rows, each beside its budget, and a memory figure:
  launch      a call's launch of the runtime up to "DESKTOP_RUNTIME_READY", read
              off the diagnostics log's own times (budget 300 ms);
  review      a review of 20 segments in a `tallowmere-call --lines` process
              whose runtime is already up: review_start's wall time less the
              time the model spent on its requests (budget 1 s);
  history     a review_history page over 10,000 stored reviews, the newest
              (the default page) and 30 from deep in one session's list
              (budget 50 ms);
  import      capture_review_evidence of a selection of 20,000 references,
              material built and imported (budget 1 s);
  memory      the runtime's resident set after each of a few model replies of
              32 MiB (the most it reads), asked for by
              test_review_model_connection, and its peak (no budget: the
              figure is for reading).

Everything lives in a temporary folder: the homes, the data folders, and a
model that answers at once on a free loopback port (this script). The runtime
is the build's own, launched as the program launches it. Prints one JSON
object per row.
"""
import argparse
import datetime
import http.server
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
VOCABULARY = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send_json(handler, out):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(out)))
    handler.end_headers()
    handler.wfile.write(out)


def chat_reply(content):
    return json.dumps({"id": "x", "choices": [{"index": 0, "message": {"role": "assistant",
                                                                      "content": content}}]}).encode()


class LoopbackModel:
    """A model server on a free loopback port answering with `handler`."""

    def serve(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()


class Model(LoopbackModel):
    """An OpenAI-compatible model that grades every segment at once, and adds
    up the time it spent on each request (its body read, its answer sent)."""

    def __init__(self):
        self.busy = 0.0
        self.requests = 0
        lock = threading.Lock()
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                start = time.monotonic()
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
                try:
                    ask = json.loads(body["messages"][1]["content"])
                    first = ask["material"][0]["id"]
                    answer = {"assessments": [{"dimension": "任务结果", "rating": "已达成", "comment": "ok",
                                               "evidenceIds": [first]}]}
                    if "question" not in ask:
                        if ask.get("previousTasks"):
                            task = {"taskId": ask["previousTasks"][0]["taskId"], "title": "Task", "rating": "已达成",
                                    "comment": "done", "goalEvidenceId": first, "evidenceIds": [first]}
                        else:
                            task = {"title": "Task", "requirement": "do it", "rating": "部分达成",
                                    "comment": "started", "goalEvidenceId": first, "evidenceIds": [first]}
                        answer["tasks"] = [task]
                    text = json.dumps(answer)
                except (KeyError, IndexError, ValueError, TypeError):
                    text = "OK"
                send_json(self, chat_reply(text))
                with lock:
                    model.busy += time.monotonic() - start
                    model.requests += 1

        self.serve(Handler)


def session_lines(turns, words):
    """A Claude Code session of `turns` turns: a short prompt, a reply of
    `words` short words (about one piece token each)."""
    parent = None
    for t in range(turns):
        reply = "Step %d:" % (t + 1) + "".join(" " + VOCABULARY[(w + t) % 8] for w in range(words))
        user, assistant = "u%d" % (t + 1), "a%d" % (t + 1)
        stamp = (datetime.datetime(2026, 1, 1) + datetime.timedelta(seconds=60 * t)).strftime("%Y-%m-%dT%H:%M:%SZ")
        yield {"type": "user", "sessionId": "s1", "uuid": user, "parentUuid": parent, "timestamp": stamp,
               "message": {"role": "user", "content": [{"type": "text", "text": "Turn %d: go on." % (t + 1)}]}}
        yield {"type": "assistant", "sessionId": "s1", "uuid": assistant, "parentUuid": user, "timestamp": stamp,
               "message": {"id": "msg_%d" % (t + 1), "role": "assistant", "model": "claude-e2e",
                           "content": [{"type": "text", "text": reply}],
                           "usage": {"input_tokens": 1000, "output_tokens": words}}}
        parent = assistant


class Stage:
    """A home with one generated session, a data folder and a runtime port."""

    def __init__(self, root, name, call, turns=0, words=0):
        self.call = call
        self.home = os.path.join(root, name, "home")
        self.data = os.path.join(root, name, "data")
        os.makedirs(os.path.join(self.home, ".claude", "projects", "-w"))
        self.session = os.path.join(self.home, ".claude", "projects", "-w", "s1.jsonl")
        with open(self.session, "w") as f:
            for line in session_lines(turns, words):
                f.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT", "XDG_DATA_HOME",
                                 "OTEL_LOG_RAW_API_BODIES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        self.env.update(HOME=self.home, TALLOWMERE_TEST_HOME=self.home, TALLOWMERE_DATA_DIR=self.data,
                        TALLOWMERE_API_PORT=str(free_port()),
                        TALLOWMERE_PRICING_PRIMARY_BASE="http://127.0.0.1:1",
                        TALLOWMERE_PRICING_SECONDARY_BASE="http://127.0.0.1:1")

    def one(self, command, args):
        out = subprocess.run([self.call, command, json.dumps(args)], env=self.env, stdout=subprocess.PIPE,
                             check=False).stdout.decode()
        return json.loads(out.splitlines()[-1])

    def lines(self):
        return Lines(self.call, self.env)

    def log(self):
        with open(os.path.join(self.data, "evidence", "desktop-diagnostics.log")) as f:
            return f.read().splitlines()


class Lines:
    """One `tallowmere-call --lines` process: its runtime stays up between calls."""

    def __init__(self, call, env):
        self.proc = subprocess.Popen([call, "--lines"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, command, args):
        """The reply and the wall seconds; channel lines are skipped."""
        start = time.monotonic()
        self.proc.stdin.write((command + " " + json.dumps(args) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("tallowmere-call --lines ended")
            value = json.loads(line)
            if isinstance(value, dict) and "ok" in value and len(value) == 2:
                return value, time.monotonic() - start

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def check(reply, what):
    if not reply.get("ok"):
        raise RuntimeError("%s: %s" % (what, reply.get("error")))
    return reply["value"]


def selection(stage, lines):
    read = check(lines.call("read_session", {"agent": "claude", "path": stage.session})[0], "read_session")
    count = len(read["messages"])
    return {"agent": "claude", "path": stage.session, "watchDigest": read["watchDigest"],
            "selectedIndices": list(range(count)), "contextIndices": [],
            "turnStarts": list(range(0, count, 2))}


def millis(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000


def row(name, figure, budget, **more):
    print(json.dumps(dict(name=name, ms=round(figure, 1), budget_ms=budget, within=figure <= budget, **more)))
    sys.stdout.flush()


def bench_launch(root, call, repeat):
    spans = []
    for i in range(repeat):
        stage = Stage(root, "launch-%d" % i, call)
        check(stage.one("get_review_model_config", {}), "get_review_model_config")
        times = {}
        for line in stage.log():
            stamp, _, code = line.partition(" ")
            times.setdefault(code, millis(stamp))
        spans.append(times["DESKTOP_RUNTIME_READY"] - times["DESKTOP_RUNTIME_LAUNCH"])
    row("launch to DESKTOP_RUNTIME_READY", statistics.median(spans), 300, runs=[round(s, 1) for s in spans])


def bench_review(root, call, repeat, model):
    # Replies of 5,700 words (about 7,800 piece tokens): 21 turns fill a
    # segment's budget, 420 turns make 20 segments.
    stage = Stage(root, "review", call, turns=420, words=5700)
    lines = stage.lines()
    try:
        check(lines.call("save_review_model_config", {"input": {"baseUrl": model.base_url(), "modelId": "good",
                                                                "keyAction": "clear"}})[0], "settings")
        chosen = selection(stage, lines)
        capture = check(lines.call("capture_review_evidence", chosen)[0], "capture")["captureId"]
        preview = check(lines.call("review_preview", {"captureId": capture})[0], "review_preview")
        walls, spent = [], []
        for _ in range(repeat):
            model.busy, model.requests = 0.0, 0
            args = {"captureId": capture, "modelVersion": preview["modelVersion"],
                    "promptVersion": preview["promptVersion"], "requestId": str(uuid.uuid4()),
                    "onAssessment": "__CHANNEL__:1"}
            reply, wall = lines.call("review_start", args)
            check(reply, "review_start")
            walls.append(wall)
            spent.append(model.busy)
        net = [1000 * (w - s) for w, s in zip(walls, spent)]
        row("review of %d segments, less the model's time" % preview["segmentCount"], statistics.median(net), 1000,
            wall_ms=round(1000 * statistics.median(walls), 1), model_ms=round(1000 * statistics.median(spent), 1),
            inputTokens=preview["inputTokens"])
    finally:
        lines.close()


def bench_history(root, call, repeat):
    stage = Stage(root, "history", call, turns=1, words=10)
    check(stage.one("get_review_model_config", {}), "first start")  # the runtime makes its database
    db = sqlite3.connect(os.path.join(stage.data, "review-runtime", "runtime.db"))
    with db:
        for i in range(10000):
            rid = str(uuid.UUID(int=i + 1, version=4))
            entry = {"id": rid, "sourceAgent": "claude", "sessionPath": stage.session, "captureId": "%064x" % i,
                     "scope": {"title": "Work %d" % i, "firstRound": 1, "lastRound": 3},
                     "createdAt": "2026-01-01T00:00:00.000Z", "modelId": "good",
                     "promptVersion": "execution-2-review"}
            body = dict(entry, modelVersion=1, tasks=[], segments=[], segmentDetails=[], evidence=[])
            db.execute("INSERT INTO reports(id, agent, session_path, entry, body) VALUES (?, ?, ?, ?, ?)",
                       (rid, "claude", stage.session, json.dumps(entry), json.dumps(body)))
    db.close()
    lines = stage.lines()
    try:
        check(lines.call("get_review_model_config", {})[0], "launch")
        for name, args in (("newest", {}),
                           ("deep, by session", {"agent": "claude", "sessionPath": stage.session,
                                                 "offset": 9970, "limit": 30})):
            walls = []
            for _ in range(max(repeat, 5)):
                reply, wall = lines.call("review_history", args)
                entries = len(check(reply, "review_history"))
                if not entries:
                    raise RuntimeError("review_history: an empty page")
                walls.append(1000 * wall)
            row("review_history page over 10,000 reviews (%s)" % name, statistics.median(walls), 50, entries=entries)
    finally:
        lines.close()


def bench_import(root, call, repeat):
    stage = Stage(root, "import", call, turns=10000, words=3)
    lines = stage.lines()
    try:
        chosen = selection(stage, lines)
        check(lines.call("get_review_model_config", {})[0], "launch")
        walls = []
        for i in range(repeat):
            args = dict(chosen, historyScope={"title": "run %d" % i, "firstRound": 1, "lastRound": 10000})
            reply, wall = lines.call("capture_review_evidence", args)
            check(reply, "capture_review_evidence")
            walls.append(1000 * wall)
        row("capture of %d references, built and imported" % len(chosen["selectedIndices"]),
            statistics.median(walls), 1000)
    finally:
        lines.close()


class BigModel(LoopbackModel):
    """A model whose every answer is a reply of `size` bytes (its content one
    long text), to see what the runtime keeps after reading such replies."""

    def __init__(self, size):
        out = chat_reply("a" * (size - 200))

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                send_json(self, out)

        self.serve(Handler)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def status_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return round(int(line.split()[1]) / 1024, 1)
    return 0.0


def bench_memory(root, call, repeat):
    """The runtime's resident set after model replies of 32 MiB less a little
    (the most it reads), asked for by test_review_model_connection."""
    model = BigModel((32 << 20) - 4096)
    stage = Stage(root, "memory", call)
    lines = stage.lines()
    try:
        draft = {"baseUrl": model.base_url(), "modelId": "big", "keyAction": "clear"}
        check(lines.call("save_review_model_config", {"input": draft})[0], "settings")
        runtime = [p for p in descendants(lines.proc.pid)
                   if b"review-runtime" in open("/proc/%d/cmdline" % p, "rb").read()]
        if len(runtime) != 1:
            raise RuntimeError("the runtime process was not found")
        before = status_mib(runtime[0], "VmRSS")
        after = []
        for _ in range(max(repeat, 3)):
            check(lines.call("test_review_model_connection", {"input": draft})[0], "test_review_model_connection")
            time.sleep(0.5)
            after.append(status_mib(runtime[0], "VmRSS"))
        print(json.dumps({"name": "runtime resident set after 32 MiB model replies", "beforeMiB": before,
                          "afterEachMiB": after, "peakMiB": status_mib(runtime[0], "VmHWM")}))
        sys.stdout.flush()
    finally:
        lines.close()
        model.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--call", default=os.path.join(HERE, "..", "build", "tallowmere-call"))
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--only", choices=["launch", "review", "history", "import", "memory"])
    a = p.parse_args()
    call = os.path.abspath(a.call)
    with tempfile.TemporaryDirectory(prefix="tm-review-bench-") as root:
        model = Model()
        try:
            if a.only in (None, "launch"):
                bench_launch(root, call, a.repeat)
            if a.only in (None, "review"):
                bench_review(root, call, a.repeat, model)
            if a.only in (None, "history"):
                bench_history(root, call, a.repeat)
            if a.only in (None, "import"):
                bench_import(root, call, a.repeat)
            if a.only in (None, "memory"):
                bench_memory(root, call, a.repeat)
        finally:
            model.close()


if __name__ == "__main__":
    main()
