#!/usr/bin/env python3
"""Writes the first inputs of every fuzz target into OUT/<target>/.

Seeds come from the agent homes in HOMES (when that folder exists; nothing
is copied from them into the repository), from the fixture homes of the
tests, and from a few small inputs made here. Large session files are cut
into runs of whole lines of at most MAX_SEED bytes, so that every seed stays
within the fuzzers' input size.

With LIMIT, each target keeps only LIMIT of its seeds (the same ones every
time), for short runs.

usage: make_seeds.py OUT HOMES REPO [LIMIT]
"""
import hashlib
import json
import os
import sqlite3
import sys
import tempfile
import zlib

MAX_SEED = 60 * 1024


def put(out, target, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def line_runs(data):
    """Runs of whole lines, each at most MAX_SEED bytes (a longer line is cut)."""
    run = b""
    for line in data.splitlines(keepends=True):
        line = line[:MAX_SEED]
        if len(run) + len(line) > MAX_SEED:
            yield run
            run = b""
        run += line
    if run:
        yield run


def files_under(root, suffixes):
    if not os.path.isdir(root):
        return
    for folder, _, names in sorted(os.walk(root)):
        for n in sorted(names):
            if n.endswith(suffixes):
                p = os.path.join(folder, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    yield p


def read(path):
    with open(path, "rb") as f:
        return f.read()


def user_texts(line):
    """The strings of a record that look like prompts (for the prompt seeds)."""
    try:
        value = json.loads(line)
    except ValueError:
        return
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
        elif isinstance(v, str) and 8 <= len(v) <= 4000:
            yield v


def small_databases(folder):
    """A state and a paginated-history database of the shapes Codex writes."""
    state = os.path.join(folder, "state.sqlite")
    history = os.path.join(folder, "history.sqlite")
    rollout = "/home/u/.codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-019c0000-0000-7000-8000-000000000001.jsonl"
    with sqlite3.connect(state) as db:
        db.executescript(
            "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER,"
            " created_at_ms INTEGER, updated_at INTEGER, updated_at_ms INTEGER, archived INTEGER, source TEXT,"
            " thread_source TEXT, model TEXT);"
            "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);")
        db.execute("INSERT INTO threads VALUES ('t1', ?, '/w', 'A title', 1767000000, 1767000000000, 1767000001,"
                   " 1767000001000, 0, 'cli', NULL, 'gpt-5')", (rollout,))
        db.execute("INSERT INTO threads VALUES ('t2', '', '/w/sub', '', 1767000002, NULL, 1767000003, NULL, 1,"
                   " 'subagent', 'spawn', NULL)")
        db.execute("INSERT INTO thread_spawn_edges VALUES ('t1', 't2')")
    items = [
        {"type": "userMessage", "id": "i1", "content": [{"type": "text", "text": "Fix the [Image #1] bug"}]},
        {"type": "agentMessage", "id": "i2", "text": "Done.", "phase": "final_answer"},
        {"type": "reasoning", "id": "i3", "summary": ["thinking"], "content": []},
        {"type": "commandExecution", "id": "i4", "command": "ls", "aggregatedOutput": "a\n", "exitCode": 0},
        {"type": "contextCompaction", "id": "i5"},
    ]
    with sqlite3.connect(history) as db:
        db.executescript(
            "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT,"
            " item_id TEXT, rollout_ordinal INTEGER);"
            "CREATE TABLE thread_history_projection_state (thread_id TEXT);"
            "INSERT INTO thread_history_projection_state VALUES ('t1');")
        for n, item in enumerate(items):
            db.execute("INSERT INTO thread_items VALUES ('t1', ?, ?, 'turn-1', ?, ?)",
                       (json.dumps(item), 1767000000000 + n, item["id"], n))
    return read(state), read(history), [json.dumps(i).encode() for i in items]


def main():
    out, homes, repo = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    claude_roots = [os.path.join(homes, ".claude"), os.path.join(repo, "tests/fixtures/claude-home/.claude")]
    claude_lines = []
    for root in claude_roots:
        for p in files_under(root, (".jsonl",)):
            data = read(p)
            claude_lines.extend(data.splitlines()[:400])
            for run in line_runs(data):
                put(out, "claude-session", run)
                put(out, "search-prefilter", b"\x01the fix\n" + run)
    codex_lines = []
    for p in files_under(os.path.join(homes, ".codex"), (".jsonl",)):
        data = read(p)
        codex_lines.extend(data.splitlines()[:400])
        for run in line_runs(data):
            put(out, "codex-rollout", b"\x00" + run)
            put(out, "codex-rollout", b"\x01" + run)
            put(out, "search-prefilter", b"\x02error handling\n" + run)

    # Prompt texts: the lines themselves (for the line parsers) and the texts in them.
    seen = set()
    for line in claude_lines + codex_lines:
        put(out, "prompt-text", b"\x07" + line[:MAX_SEED])
        for text in user_texts(line):
            if text not in seen and len(seen) < 2000:
                seen.add(text)
                put(out, "prompt-text", b"\x06" + text.encode("utf-8", "surrogatepass"))
    for text in ["<ide_context>open: /w/a.py</ide_context>\nFix [Image #1] and [#image 2]",
                 "look at ~/x/shot.png and /tmp/clipboard-1.png then [a](b.md)",
                 "<thinking>hm</thinking>answer", "Rename to \u212aelvin \u0130stanbul \u03a3"]:
        put(out, "prompt-text", b"\x07" + text.encode())
        put(out, "search-prefilter", b"\x01" + text.encode() + b"\n{\"text\":\"" + text.encode() + b"\"}\n")

    with tempfile.TemporaryDirectory() as tmp:
        state, history, items = small_databases(tmp)
    put(out, "codex-db", b"\x01" + state)
    put(out, "codex-db", b"\x02" + history)
    for n in range(8):
        put(out, "codex-db", b"\x00" + zlib.compress(bytes([n]) * 64)[:200])

    index = [
        b'{"id":"019c0000-0000-7000-8000-000000000001","thread_name":"  Named  ","updated_at":"2026-01-02T03:04:07Z"}',
        b'{"id":"t1","thread_name":"Other","updated_at":1767000000000}',
        b'{"id":"t2","thread_name":""}',
    ]
    put(out, "index-history", b"\n".join(index) + b"\n")
    put(out, "index-history", b"\n".join(items) + b"\n")
    for line in codex_lines[:200]:
        put(out, "index-history", line + b"\n")

    # MCP configuration files: byte 0 even for TOML, odd for JSON.
    for p in list(files_under(homes, (".toml",))) + list(files_under(os.path.join(repo, "tests/fixtures"), (".toml",))):
        put(out, "mcp-config", b"\x00" + read(p)[:MAX_SEED])
    for p in [os.path.join(homes, ".claude.json")] + list(files_under(homes, (".mcp.json",))):
        if os.path.isfile(p):
            put(out, "mcp-config", b"\x01" + read(p)[:MAX_SEED])
    for text in [b'[mcp_servers.fs]\ncommand = "x"\n\n[mcp_servers.fs.env]\nA = "1"\n[mcp_servers.a]\ncommand = "y"\n',
                 b'[mcp_servers]\nfs = { command = "x", env = { A = "1" } }\na.command = "y"\n',
                 b'mcp_servers = { a = { command = "y" } }\n',
                 b'# c\r\n[mcp_servers.a]  # h\r\nargs = [\r\n "a", # one\r\n]\r\n[[mcp_servers.a.t]]\nx = 1']:
        put(out, "mcp-config", b"\x00" + text)
    for text in [b'{"a":1,  "b" : [1,2]}', b' ', b'{"mcpServers": {"a": {"command": "c"}, "fs": {"url": "u"}}, "p": {}}']:
        put(out, "mcp-config", b"\x01" + text)

    if limit > 0:
        for target in sorted(os.listdir(out)):
            folder = os.path.join(out, target)
            for name in sorted(os.listdir(folder))[limit:]:
                os.remove(os.path.join(folder, name))


if __name__ == "__main__":
    main()
