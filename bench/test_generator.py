#!/usr/bin/env python3
"""Checks the benchmark home generator: the same seed gives the same home, and
every file of it is readable (JSON lines, zstd frames, SQLite databases).

Run by ctest; exits non-zero with a message on the first fault."""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, HERE)
import gen_home  # noqa: E402

SIZE = 1 << 20


def fail(msg):
    raise SystemExit("FAIL: " + msg)


def snapshot(home):
    """Every file below home with its content hash, size and modification time."""
    out = {}
    for folder, dirs, names in os.walk(home):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            st = os.stat(p)
            out[os.path.relpath(p, home)] = (digest, st.st_size, st.st_mtime_ns)
    return out


def check_lines(name, data, truncated):
    """Every line is one JSON object; a file marked truncated ends in half a record."""
    text = data.decode("utf-8")
    lines = text.split("\n")
    if truncated:
        last = lines.pop()
        if not last:
            fail("%s should end in an unfinished line" % name)
        try:
            json.loads(last)
            fail("%s: unfinished last line parses" % name)
        except ValueError:
            pass
    else:
        if lines.pop() != "":
            fail("%s does not end with a line feed" % name)
    if not lines:
        fail("%s is empty" % name)
    records = []
    for i, line in enumerate(lines, 1):
        try:
            value = json.loads(line)
        except ValueError as e:
            fail("%s:%d is not JSON: %s" % (name, i, e))
        if not isinstance(value, dict):
            fail("%s:%d is not an object" % (name, i))
        records.append(value)
    return records


def check_home(home, man):
    truncated = set(man.get("truncatedTail", []))
    counts = {"claude": 0, "rollout": 0, "zst": 0}
    literal_files = 0
    for rel, _ in sorted(snapshot(home).items()):
        path = os.path.join(home, rel)
        with open(path, "rb") as f:
            data = f.read()
        if rel.endswith(".jsonl.zst"):
            if os.path.exists(path[:-4]):
                fail("%s has a plain twin" % rel)
            r = subprocess.run(["zstd", "-dc", path], capture_output=True)
            if r.returncode != 0:
                fail("%s is not a valid zstd file: %s" % (rel, r.stderr.decode()))
            data = r.stdout
            counts["zst"] += 1
        elif not rel.endswith(".jsonl"):
            continue
        records = check_lines(rel, data, rel in truncated)
        literal_files += man["searchLiteral"].encode() in data
        base = os.path.basename(rel)
        if rel.startswith(".claude/projects/"):
            counts["claude"] += 1
            for rec in records:
                if not isinstance(rec.get("type"), str):
                    fail("%s: record without a type" % rel)
            if "/subagents/" in rel:
                first = next(r for r in records if r["type"] in ("user", "assistant"))
                if not first.get("isSidechain") or \
                        base != "agent-%s.jsonl" % first.get("agentId"):
                    fail("%s: sub-agent transcript does not prove its parentage" % rel)
                if first.get("sessionId") != rel.split("/")[-3]:
                    fail("%s: sub-agent names another session" % rel)
        elif base.startswith("rollout-"):
            counts["rollout"] += 1
            meta = records[0]
            if meta.get("type") != "session_meta":
                fail("%s: first record is not session_meta" % rel)
            if not base.split(".")[0].endswith(meta["payload"]["id"]):
                fail("%s: file name does not carry the thread id" % rel)
    if counts["claude"] != man["claude"]["files"] or counts["zst"] != man["codex"]["compressed"]:
        fail("file counts differ from the manifest: %r" % counts)
    if counts["rollout"] != man["codex"]["files"]:
        fail("rollout count %d, manifest %d" % (counts["rollout"], man["codex"]["files"]))
    if literal_files < 2:
        fail("the search literal appears in %d files" % literal_files)

    codex = os.path.join(home, ".codex")
    for name in ("state_4.sqlite", "state_5.sqlite", "thread_history_2.sqlite"):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(codex, name), uri=True)
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            fail("%s fails its integrity check" % name)
        db.close()
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(codex, "state_5.sqlite"), uri=True)
    rows = db.execute("SELECT id, rollout_path, thread_source FROM threads").fetchall()
    if len(rows) != man["codex"]["threadRows"]:
        fail("state rows %d, manifest %d" % (len(rows), man["codex"]["threadRows"]))
    for tid, rollout, _ in rows:
        if tid not in rollout:
            fail("row %s names rollout %s" % (tid, rollout))
    edges = db.execute("SELECT parent_thread_id, child_thread_id FROM thread_spawn_edges").fetchall()
    ids = {r[0] for r in rows}
    for parent, child in edges:
        if parent not in ids or child not in ids:
            fail("spawn edge %s -> %s names an unknown thread" % (parent, child))
    db.close()
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(codex, "thread_history_2.sqlite"),
                         uri=True)
    n = 0
    for (item,) in db.execute("SELECT item_json FROM thread_items"):
        if not isinstance(json.loads(item).get("type"), str):
            fail("history item without a type")
        n += 1
    if n != man["codex"]["historyItems"]:
        fail("history items %d, manifest %d" % (n, man["codex"]["historyItems"]))
    projected = {r[0] for r in db.execute("SELECT thread_id FROM thread_history_projection_state")}
    if not projected <= ids:
        fail("projected threads without a state row")
    db.close()
    with open(os.path.join(codex, "session_index.jsonl"), "rb") as f:
        check_lines("session_index.jsonl", f.read(), False)
    # The trace root holds other threads' bundles only: none names the sub-agent or its parent.
    trace_root = man["codex"]["traceRoot"]
    bundles = [n for n in os.listdir(os.path.join(home, trace_root["root"])) if n.startswith("trace-")]
    if len(bundles) != trace_root["bundles"]:
        fail("trace bundles %d, manifest %d" % (len(bundles), trace_root["bundles"]))
    sub = man["codex"].get("subagent")
    for name in bundles:
        folder = os.path.join(home, trace_root["root"], name)
        with open(os.path.join(folder, "manifest.json")) as f:
            if json.load(f).get("schema_version") != 3:
                fail("%s: not a bundle of schema 3" % name)
        if sub:
            with open(os.path.join(folder, "trace.jsonl"), "rb") as f:
                data = f.read()
            if sub["thread"].encode() in data or sub["parent"].encode() in data:
                fail("%s names the sub-agent or its parent" % name)


def smoke(call):
    """The driver once on a tiny home: it must finish and report every row.
    Commands may still be missing or failing while they are being built; the
    smoke run only shows them."""
    tmp = tempfile.mkdtemp(prefix="tm-bench-smoke-")
    try:
        report = os.path.join(tmp, "report.json")
        r = subprocess.run([sys.executable, os.path.join(HERE, "run"), "--size", "1M",
                            "--repeat", "1", "--timeout", "60", "--quiet", "--no-cold", "--cache", tmp,
                            "--real-mb", "1", "--big-mb", "1", "--call", call, "--json", report])
        if r.returncode != 0:
            fail("bench/run exited with %d" % r.returncode)
        with open(report) as f:
            rows = json.load(f)["results"]
        names = {(row["agent"], row["name"]) for row in rows if row["home"] == "generated"}
        for agent in ("claude", "codex"):
            for name in ("list_projects", "list_sessions", "read_session (largest)",
                         "session_usage", "search_sessions", "statistics (to stats://done)",
                         "ref: cat all files", "ref: rg -i literal",
                         "search_sessions (no match)", "search_sessions (common word)"):
                if (agent, name) not in names:
                    fail("no row for %s %s" % (agent, name))
        # The homes grown from real files need the shared tools; where they are
        # there, their rows must be too.
        grown = {(row["home"], row["agent"], row["name"]) for row in rows}
        if os.path.isdir(os.path.join(os.path.dirname(os.path.dirname(HERE)), "shared", "tools")):
            for agent in ("claude", "codex"):
                for home, name in (("real-shaped", "search_sessions (no match)"),
                                   ("real-shaped", "list_projects"), ("big sessions", "read_session")):
                    if (home, agent, name) not in grown:
                        fail("no row for %s %s on the %s home" % (agent, name, home))
        for row in rows:
            if row["status"] not in ("ok", "skipped", "error"):
                fail("row %r has status %r" % (row["name"], row["status"]))
            if row["kind"] == "reference" and row["status"] != "ok" and not row["name"].endswith("(cold)"):
                fail("reference run %s failed: %s" % (row["name"], row["error"]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok: driver smoke run")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--smoke":
        return smoke(sys.argv[2])
    tmp = tempfile.mkdtemp(prefix="tm-bench-gen-")
    try:
        home = os.path.join(tmp, "home")
        man = gen_home.generate(home, SIZE, 7)
        first = snapshot(home)
        check_home(home, man)
        if not SIZE * 0.8 < man["totalBytes"] < SIZE * 1.6:
            fail("asked for %d bytes, got %d" % (SIZE, man["totalBytes"]))
        # Codex records absolute rollout paths, so the second run uses the same folder.
        shutil.rmtree(home)
        gen_home.generate(home, SIZE, 7)
        second = snapshot(home)
        if first != second:
            diff = sorted(set(first.items()) ^ set(second.items()))[:5]
            fail("same seed, different homes: %r" % diff)
        other = os.path.join(tmp, "other")
        man2 = gen_home.generate(other, SIZE, 8)
        if man2["searchLiteral"] == man["searchLiteral"] or \
                snapshot(other).keys() == first.keys():
            fail("another seed gives the same home")
        if os.listdir(home) and not _refuses(home):
            fail("the generator wrote into a folder that is not empty")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok: %d files, %.2f MB, identical on a second run" % (len(first),
                                                               man["totalBytes"] / 1e6))


def _refuses(home):
    try:
        gen_home.generate(home, SIZE, 7)
    except SystemExit:
        return True
    return False


if __name__ == "__main__":
    main()
