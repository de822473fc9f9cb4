#!/usr/bin/env python3
"""Deterministic generator of large Claude Code and Codex homes for benchmarks.

    bench/gen_home.py OUT --size 300M --seed 1

OUT becomes a home folder holding ".claude" (projects with session files,
sub-agent transcripts, compactions, images) and ".codex" (live and archived
rollouts, plain and zstd-compressed, the title index, the history file, the
state and paginated-history databases), and Skill stores (".agents/skills" with
Skill folders, half of them also linked from ".claude/skills"; up to 1,000
Skills of 20 files of about 5 KB), and, outside the agents' folders, request
captures of the largest Claude Code session and a Codex trace root of other
threads' bundles (up to 1 GB). The same size and seed give the same
bytes and the same modification times. "bench-manifest.json" in OUT describes
what was written: sizes, the largest session of each agent, the search literal.

Text is made up from word lists and templates; nothing is copied from real
histories. Only the Python standard library and the zstd command are used.
"""
import argparse
import base64
import json
import os
import random
import sqlite3
import subprocess
import sys
import time

GENERATOR_VERSION = 7

# Everything is dated relative to this instant so that output never depends on
# the clock: 2026-01-05T09:00:00Z.
BASE_EPOCH_MS = 1767603600000

WORDS = """
the a to of and in that is for it with as on be this are by we not or from at
can will but if when which all so one new should each use more into also only
then than like make need time first now way could these just get may other
function handler request response parser buffer stream cache index query
session project folder file line record token model tool call result error
value config option setting user agent message thread turn reply output input
reader writer schema table column row column database migration test fixture
build compile link module header library package import export route server
client socket event queue worker pool lock mutex atomic flag state store retry
timeout deadline budget limit offset page cursor scan walk sort filter merge
split join trim parse format render layout widget button panel dialog modal
component props slot hook effect signal watch computed reactive template style
theme color border margin padding width height grid flex column wrap scroll
commit branch rebase merge diff patch hunk review approve deploy release tag
version bump changelog readme docs comment typo rename refactor extract inline
cleanup remove delete add update fix bug crash panic leak race deadlock slow
fast memory disk network latency throughput benchmark profile trace metric log
warning notice debug info verbose quiet strict lenient safe unsafe valid invalid
empty missing present absent optional required default custom override fallback
""".split()

UNICODE_WORDS = ["naïve", "café", "résumé", "Grüße", "größer", "日本語", "中文",
                 "한국어", "emoji🙂", "→", "Ωmega", "déjà-vu", "straße", "über"]

IDENTS = """
session_index list_projects read_session parse_line open_reader scan_tree
token_usage build_summary merge_records render_block user_prompt tool_result
make_request flush_pending load_config save_state apply_patch resolve_path
canonical_root sort_rows split_name encode_dir read_meta write_reply check_args
""".split()

TYPES = ["int", "size_t", "std::string", "Result<T>", "bool", "double", "auto",
         "const char*", "std::vector<Row>", "Option<String>", "u64", "&str"]

LANG_EXT = [".cpp", ".hpp", ".py", ".ts", ".rs", ".go", ".vue", ".md", ".toml",
            ".json", ".sql", ".sh"]

SHELL_CMDS = ["git status --short", "git diff --stat", "ls -la src", "rg -n TODO src",
              "cargo test --quiet", "npm run build", "make -j4", "pytest -q",
              "go test ./...", "cmake --build build -j3", "find . -name '*.rs' | head",
              "git log --oneline -20", "cat package.json", "docker compose ps",
              "python3 -m pip list", "sed -n 1,80p src/main.cpp", "wc -l src/*.ts",
              "curl -s http://127.0.0.1:8080/health", "npx vitest run", "git stash list"]

MODELS_CLAUDE = ["claude-sonnet-4-5-20250929", "claude-opus-4-5-20251101",
                 "claude-haiku-4-5-20251001", "claude-opus-4-1-20250805"]
MODELS_CODEX = ["gpt-5.2-codex", "gpt-5.1-codex-max", "gpt-5-codex", "gpt-5.2"]

PROJECT_NAMES = """
atlas beacon cinder delta ember fjord garnet harbor iris juniper kestrel lumen
meridian nebula orchid pylon quarry raven sierra tundra umber vertex willow
xenon yarrow zephyr alder birch cobalt dune
""".split()

USER_ROOTS = ["/home/dev", "/home/sam/work", "/Users/kim/code", "/srv/build",
              "/home/dev/src/github.com/org"]

SEARCH_PREFIX = "quillfeather"


def parse_size(text):
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.strip().upper().rstrip("B")
    unit = t[-1] if t and t[-1] in "KMG" else ""
    number = t[:-1] if unit else t
    return int(float(number) * units[unit])


def iso_ms(ms):
    secs, rem = divmod(ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + ".%03dZ" % rem


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class Gen:
    """Holds the one random source and the pools of made-up text."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.literal = "%s-%08x" % (SEARCH_PREFIX, self.rng.getrandbits(32))
        self._build_pools()

    # ---- identities ------------------------------------------------------
    def uuid4(self):
        h = "%032x" % self.rng.getrandbits(128)
        return "%s-%s-4%s-%s%s-%s" % (h[:8], h[8:12], h[13:16], "89ab"[int(h[16], 16) & 3],
                                      h[17:20], h[20:32])

    def uuid7(self, ms):
        h = "%012x%020x" % (ms & ((1 << 48) - 1), self.rng.getrandbits(80))
        return "%s-%s-7%s-%s%s-%s" % (h[:8], h[8:12], h[13:16], "89ab"[int(h[16], 16) & 3],
                                      h[17:20], h[20:32])

    def hexid(self, n):
        return "%0*x" % (n, self.rng.getrandbits(4 * n))

    def b62(self, n):
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
        return "".join(self.rng.choice(alphabet) for _ in range(n))

    # ---- text ------------------------------------------------------------
    def sentence(self):
        r = self.rng
        n = r.randint(5, 18)
        words = [r.choice(WORDS) for _ in range(n)]
        if r.random() < 0.08:
            words[r.randrange(n)] = r.choice(UNICODE_WORDS)
        if r.random() < 0.2:
            words[r.randrange(n)] = "`%s`" % r.choice(IDENTS)
        words[0] = words[0].capitalize()
        return " ".join(words) + r.choice([".", ".", ".", "?", "!", ":"])

    def paragraph(self, lo=2, hi=6):
        return " ".join(self.sentence() for _ in range(self.rng.randint(lo, hi)))

    def code_line(self):
        r = self.rng
        kind = r.randrange(9)
        a, b = r.choice(IDENTS), r.choice(IDENTS)
        if kind == 0:
            return "%s %s(%s %s, %s %s) {" % (r.choice(TYPES), a, r.choice(TYPES), b,
                                                r.choice(TYPES), r.choice(WORDS))
        if kind == 1:
            return "    auto %s = %s(%s, %d);" % (r.choice(WORDS), a, b, r.randint(0, 4096))
        if kind == 2:
            return "    if (!%s) return %s(\"%s\");" % (b, a, self.sentence()[:40])
        if kind == 3:
            return "    // %s" % self.sentence()
        if kind == 4:
            return "    for (const auto& %s : %s) %s.push_back(%s);" % (r.choice(WORDS), a, b,
                                                                       r.choice(WORDS))
        if kind == 5:
            return "}"
        if kind == 6:
            return ""
        if kind == 7:
            return "def %s(%s, %s=None):" % (a, b, r.choice(WORDS))
        return "    return %s.%s(%s)" % (a, b, r.randint(0, 99))

    def code_file(self, lines):
        return "\n".join(self.code_line() for _ in range(lines)) + "\n"

    def _build_pools(self):
        r = self.rng
        self.paragraphs = [self.paragraph() for _ in range(300)]
        self.long_texts = ["\n\n".join(self.paragraph(3, 8) for _ in range(r.randint(3, 12)))
                           for _ in range(60)]
        self.code_files = [self.code_file(int(r.paretovariate(1.2) * 40) % 2500 + 5)
                           for _ in range(160)]
        self.outputs = []
        for _ in range(80):
            lines = []
            for _ in range(int(r.paretovariate(1.1) * 8) % 3000 + 1):
                k = r.randrange(4)
                if k == 0:
                    lines.append("src/%s/%s%s:%d:%s" % (r.choice(WORDS), r.choice(IDENTS),
                                                      r.choice(LANG_EXT), r.randint(1, 900),
                                                      self.code_line()))
                elif k == 1:
                    lines.append("test %s::%s ... %s" % (r.choice(IDENTS), r.choice(IDENTS),
                                                       r.choice(["ok", "ok", "ok", "FAILED"])))
                elif k == 2:
                    lines.append("-rw-r--r-- 1 dev dev %7d Jan %2d 10:%02d %s%s" % (
                        r.randint(10, 900000), r.randint(1, 28), r.randint(0, 59),
                        r.choice(IDENTS), r.choice(LANG_EXT)))
                else:
                    lines.append(self.sentence())
            self.outputs.append("\n".join(lines))
        self.images = []
        for size in (3000, 9000, 24000, 60000, 140000, 300000):
            raw = b"\x89PNG\r\n\x1a\n" + r.randbytes(size)
            self.images.append(base64.b64encode(raw).decode("ascii"))
        self.signatures = [base64.b64encode(r.randbytes(r.randint(200, 900))).decode("ascii")
                           for _ in range(20)]
        self._ranked = {}
        self.titles = [" ".join(r.choice(WORDS) for _ in range(r.randint(3, 7))).capitalize()
                       for _ in range(80)]

    def pick(self, pool, limit):
        """A random member of a pool no longer than limit (else the shortest)."""
        ranked = self._ranked.get(id(pool))
        if ranked is None:
            ranked = sorted(pool, key=len)
            self._ranked[id(pool)] = ranked
        n = 0
        lo, hi = 0, len(ranked)
        while lo < hi:
            mid = (lo + hi) // 2
            if len(ranked[mid]) <= limit:
                lo = mid + 1
            else:
                hi = mid
        n = lo
        return ranked[self.rng.randrange(n)] if n else ranked[0]

    def text(self):
        r = self.rng
        if r.random() < 0.15:
            return r.choice(self.long_texts)
        return r.choice(self.paragraphs)

    def prompt(self):
        r = self.rng
        p = r.choice(self.paragraphs)
        if r.random() < 0.3:
            p = "%s in `%s/%s%s`" % (p, "src", r.choice(IDENTS), r.choice(LANG_EXT))
        return p

    def src_path(self, root):
        r = self.rng
        return "%s/src/%s/%s%s" % (root, r.choice(WORDS), r.choice(IDENTS), r.choice(LANG_EXT))


class Writer:
    """Appends JSON lines to one file and counts the bytes written."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.path = path
        self.f = open(path, "w", encoding="utf-8", newline="\n")
        self.bytes = 0
        self.lines = 0

    def write(self, obj):
        line = compact(obj) + "\n"
        self.f.write(line)
        self.bytes += len(line.encode("utf-8")) if not line.isascii() else len(line)
        self.lines += 1

    def raw(self, text):
        self.f.write(text)
        self.bytes += len(text.encode("utf-8"))

    def close(self):
        self.f.close()


def set_mtime(path, ms):
    os.utime(path, ns=(ms * 1000000, ms * 1000000))


# ---------------------------------------------------------------------------
# Claude Code
# ---------------------------------------------------------------------------

def claude_dir_name(path):
    rest = path.lstrip("/")
    for ch in "/:\\":
        rest = rest.replace(ch, "-")
    if len(rest) >= 2 and rest[1] == ":":
        return rest
    return "-" + rest


class SessionFile:
    """What every generated session file keeps while it grows to its target size."""

    def __init__(self, g, path, cwd, start_ms, target, literal):
        self.g = g
        self.r = g.rng
        self.w = Writer(path)
        self.cwd = cwd
        self.now = start_ms
        self.target = target
        # Big tool outputs and images are drawn no larger than a quarter of the
        # target, so that small sessions stay small.
        self.limit = max(1500, target // 4)
        self.literal = literal
        self.start = start_ms


class ClaudeSession(SessionFile):
    """Writes one Claude Code session file (and its sub-agent transcripts)."""

    def __init__(self, g, path, session_id, cwd, branch, start_ms, target, literal,
                 agent_id=None):
        super().__init__(g, path, cwd, start_ms, target, literal)
        self.sid = session_id
        self.branch = branch
        self.agent_id = agent_id
        self.sidechain = agent_id is not None
        self.parent = None
        self.version = self.r.choice(["2.0.76", "2.1.3", "2.1.38", "2.1.39", "2.1.42"])
        self.slug = "-".join(self.r.choice(WORDS) for _ in range(3))
        self.model = self.r.choice(MODELS_CLAUDE)
        self.children = []
        self.extra_bytes = 0

    def tick(self, lo=200, hi=30000):
        self.now += self.r.randint(lo, hi)
        return iso_ms(self.now)

    def env(self, typ, **kw):
        rec = {"parentUuid": self.parent, "isSidechain": self.sidechain, "userType": "external",
               "cwd": self.cwd, "sessionId": self.sid, "version": self.version,
               "gitBranch": self.branch}
        if self.agent_id:
            rec["agentId"] = self.agent_id
        rec["slug"] = self.slug
        rec["type"] = typ
        rec.update(kw)
        u = self.g.uuid4()
        rec["uuid"] = u
        rec["timestamp"] = self.tick()
        self.parent = u
        return rec

    def user(self, content, **kw):
        rec = self.env("user", message={"role": "user", "content": content}, **kw)
        self.w.write(rec)
        return rec

    def usage(self):
        r = self.r
        cc = r.randint(0, 20000)
        return {"input_tokens": r.randint(1, 40), "cache_creation_input_tokens": cc,
                "cache_read_input_tokens": r.randint(0, 180000),
                "cache_creation": {"ephemeral_5m_input_tokens": cc if r.random() < 0.7 else 0,
                                   "ephemeral_1h_input_tokens": 0 if r.random() < 0.7 else cc},
                "output_tokens": r.randint(1, 3000), "service_tier": "standard"}

    def assistant(self, blocks, stop_reason=None):
        """One API message written as one line per content block, as Claude Code does."""
        mid = "msg_01" + self.g.b62(22)
        req = "req_011C" + self.g.b62(20)
        usage = self.usage()
        for i, block in enumerate(blocks):
            last = i == len(blocks) - 1
            msg = {"model": self.model, "id": mid, "type": "message", "role": "assistant",
                   "content": [block], "stop_reason": stop_reason if last else None,
                   "stop_sequence": None, "usage": usage}
            rec = self.env("assistant", message=msg, requestId=req)
            self.w.write(rec)

    def progress(self, tool_id, data):
        rec = self.env("progress", data=data, toolUseID=tool_id, parentToolUseID=tool_id)
        self.w.write(rec)

    def snapshot(self):
        r = self.r
        mid = self.g.uuid4()
        backups = {}
        for _ in range(r.randint(0, 4)):
            p = self.g.src_path(self.cwd)
            backups[p] = {"backupFileName": "%s@v%d" % (self.g.hexid(16), r.randint(1, 5)),
                          "version": r.randint(1, 5), "backupTime": iso_ms(self.now)}
        self.w.write({"type": "file-history-snapshot", "messageId": mid,
                      "snapshot": {"messageId": mid, "trackedFileBackups": backups,
                                   "timestamp": iso_ms(self.now)},
                      "isSnapshotUpdate": r.random() < 0.3})

    def prompt_record(self):
        r = self.r
        g = self.g
        k = r.random()
        text = g.prompt()
        if self.literal:
            text = "%s %s %s" % (text, self.literal, g.sentence())
            self.literal = None
        if k < 0.08:
            data = r.choice(g.images[:4])
            self.user([{"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                     "data": data}},
                       {"type": "text", "text": "[Image #1] " + text}])
        elif k < 0.12:
            self.user("<command-name>/%s</command-name>\n<command-message>%s</command-message>\n"
                      "<command-args>%s</command-args>" % (r.choice(["model", "init", "review",
                                                                      "compact"]),
                                                           r.choice(WORDS), text[:80]))
        elif k < 0.16:
            self.user("<local-command-caveat>Caveat: The messages below were generated by the "
                      "user while running local commands.</local-command-caveat>", isMeta=True)
            self.user(text)
        elif k < 0.19:
            self.w.write(self.env("system", subtype="local_command",
                                  content="<local-command-stdout>%s</local-command-stdout>"
                                  % g.sentence(), level="info", isMeta=False))
            self.user(text)
        elif k < 0.22:
            self.user([{"type": "text", "text": text}, {"type": "text", "text": g.sentence()}])
        else:
            self.user(text)
        if r.random() < 0.05:
            self.w.write({"type": "attachment", "attachment": {"type": "file",
                                                               "filename": g.src_path(self.cwd)},
                          "uuid": g.uuid4(), "parentUuid": self.parent,
                          "timestamp": iso_ms(self.now + 3), "sessionId": self.sid})

    def tool_round(self):
        r = self.r
        g = self.g
        kind = r.random()
        tid = "toolu_01" + g.b62(22)
        extra = {}
        err = False
        if kind < 0.30:
            cmd = r.choice(SHELL_CMDS)
            out = g.pick(g.outputs, self.limit)
            block = {"type": "tool_use", "id": tid, "name": "Bash",
                     "input": {"command": cmd, "description": g.sentence()[:60]}}
            err = r.random() < 0.06
            content = ("Exit code 1\n" + out[:400]) if err else out
            extra = {"toolUseResult": {"stdout": out, "stderr": "", "interrupted": False,
                                       "isImage": False}}
            pre = [{"type": "hook_progress", "hookEvent": "PreToolUse",
                    "hookName": "PreToolUse:Bash", "command": "hooks/guard.sh"}]
            if r.random() < 0.4:
                pre.append({"type": "bash_progress", "output": out[:120], "fullOutput": out[:400],
                            "elapsedTimeSeconds": r.randint(1, 30), "totalLines": 4,
                            "timeoutMs": 120000})
        elif kind < 0.52:
            fp = g.src_path(self.cwd)
            src = g.pick(g.code_files, self.limit)
            lines = src.split("\n")
            numbered = "\n".join("%6d\u2192%s" % (i + 1, l) for i, l in enumerate(lines))
            block = {"type": "tool_use", "id": tid, "name": "Read", "input": {"file_path": fp}}
            content = numbered
            extra = {"toolUseResult": {"type": "text", "file": {
                "filePath": fp, "content": src, "numLines": len(lines), "startLine": 1,
                "totalLines": len(lines)}}}
            pre = []
        elif kind < 0.66:
            fp = g.src_path(self.cwd)
            old = g.code_line()
            new = g.code_line()
            start = r.randint(1, 800)
            ctx = [g.code_line() for _ in range(6)]
            hunk_lines = [" " + l for l in ctx[:3]] + ["-" + old, "+" + new] + \
                         [" " + l for l in ctx[3:]]
            block = {"type": "tool_use", "id": tid, "name": r.choice(["Edit", "MultiEdit"]),
                     "input": {"file_path": fp, "old_string": old, "new_string": new}}
            content = "The file %s has been updated. Here's the result of running `cat -n` " \
                      "on a snippet of the edited file:\n%s" % (fp, "\n".join(ctx))
            extra = {"toolUseResult": {"filePath": fp, "oldString": old, "newString": new,
                                       "originalFile": g.pick(g.code_files, self.limit)
                                       if r.random() < 0.5 else None,
                                       "structuredPatch": [{"oldStart": start, "oldLines": 7,
                                                            "newStart": start, "newLines": 7,
                                                            "lines": hunk_lines}],
                                       "userModified": False, "replaceAll": False}}
            pre = []
        elif kind < 0.74:
            block = {"type": "tool_use", "id": tid, "name": "Grep",
                     "input": {"pattern": r.choice(IDENTS), "path": self.cwd,
                               "output_mode": "files_with_matches"}}
            content = "\n".join(g.src_path(self.cwd) for _ in range(r.randint(0, 30)))
            extra = {"toolUseResult": {"mode": "files_with_matches",
                                       "numFiles": content.count("\n") + 1}}
            pre = []
        elif kind < 0.80:
            todos = [{"content": g.sentence()[:70],
                      "status": r.choice(["pending", "in_progress", "completed"]),
                      "activeForm": g.sentence()[:50]} for _ in range(r.randint(2, 7))]
            block = {"type": "tool_use", "id": tid, "name": "TodoWrite", "input": {"todos": todos}}
            content = "Todos have been modified successfully. Ensure that you continue to use " \
                      "the todo list to track your progress."
            extra = {"toolUseResult": {"oldTodos": [], "newTodos": todos}}
            pre = []
        elif kind < 0.86:
            block = {"type": "tool_use", "id": tid, "name": "mcp__context7__query-docs",
                     "input": {"libraryId": "/org/%s" % r.choice(WORDS), "query": g.sentence()}}
            content = [{"type": "text", "text": g.text()}]
            pre = []
        elif kind < 0.90:
            block = {"type": "tool_use", "id": tid, "name": "Read",
                     "input": {"file_path": "%s/docs/screenshot.png" % self.cwd}}
            content = [{"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                     "data": g.pick(g.images, self.limit)}}]
            extra = {"toolUseResult": {"type": "image", "file": {"type": "image/png",
                                                                  "originalSize": 48211}}}
            pre = []
        elif kind < 0.96 and not self.sidechain:
            return self.task_round(tid)
        else:
            block = {"type": "tool_use", "id": tid, "name": "WebFetch",
                     "input": {"url": "https://docs.example.org/%s" % r.choice(WORDS),
                               "prompt": g.sentence()}}
            content = g.text()
            pre = []
        self.assistant([block], stop_reason="tool_use")
        for p in pre:
            self.progress(tid, p)
        item = {"tool_use_id": tid, "type": "tool_result", "content": content}
        if err or r.random() < 0.02:
            item["is_error"] = True
        self.user([item], sourceToolAssistantUUID=self.parent, **extra)

    def task_round(self, tid):
        r = self.r
        g = self.g
        agent_id = g.hexid(7) if r.random() < 0.7 else g.hexid(17)
        prompt = g.paragraph()
        self.assistant([{"type": "tool_use", "id": tid, "name": r.choice(["Task", "Agent"]),
                         "input": {"description": g.sentence()[:40], "prompt": prompt,
                                   "subagent_type": r.choice(["general-purpose", "Explore",
                                                              "Plan"])}}],
                       stop_reason="tool_use")
        self.progress(tid, {"message": {"type": "user", "message": {
            "role": "user", "content": [{"type": "text", "text": prompt}]},
            "uuid": g.uuid4(), "timestamp": iso_ms(self.now)},
            "normalizedMessages": [], "type": "agent_progress", "prompt": prompt,
            "agentId": agent_id})
        child_target = int(min(self.target * 0.2, r.paretovariate(1.3) * 20000))
        self.children.append((agent_id, prompt, child_target, self.now))
        answer = g.text()
        self.user([{"tool_use_id": tid, "type": "tool_result",
                    "content": [{"type": "text", "text": answer}]}],
                  sourceToolAssistantUUID=self.parent,
                  toolUseResult={"status": "completed", "prompt": prompt, "agentId": agent_id,
                                 "content": [{"type": "text", "text": answer}],
                                 "totalDurationMs": r.randint(2000, 600000),
                                 "totalTokens": r.randint(1000, 90000),
                                 "totalToolUseCount": r.randint(0, 40), "usage": self.usage()})

    def compaction(self):
        g = self.g
        boundary = self.env("system", subtype="compact_boundary",
                            content="Conversation compacted", isMeta=False, level="info",
                            compactMetadata={"trigger": self.r.choice(["manual", "auto"]),
                                             "preTokens": self.r.randint(90000, 190000)})
        boundary["logicalParentUuid"] = boundary["parentUuid"]
        boundary["parentUuid"] = None
        self.w.write(boundary)
        self.user("This session is being continued from a previous conversation that ran out "
                  "of context. The conversation is summarized below:\n" + g.text(),
                  isCompactSummary=True, isVisibleInTranscriptOnly=True)

    def turn(self, first):
        r = self.r
        g = self.g
        if not self.sidechain:
            self.snapshot()
        if first and self.sidechain:
            self.user(self.first_prompt)
        else:
            self.prompt_record()
        if r.random() < 0.6:
            self.assistant([{"type": "thinking", "thinking": g.text(),
                             "signature": r.choice(g.signatures)}])
        for _ in range(int(r.paretovariate(1.5)) % 25):
            if r.random() < 0.3:
                self.assistant([{"type": "text", "text": g.paragraph(1, 3)}])
            self.tool_round()
            if self.w.bytes >= self.target:
                break
        if r.random() < 0.04:
            self.user([{"type": "text", "text": "[Request interrupted by user]"}])
            return
        self.assistant([{"type": "text", "text": g.text()}], stop_reason="end_turn")
        if not self.sidechain:
            if r.random() < 0.5:
                self.w.write(self.env("system", subtype="stop_hook_summary", hookCount=1,
                                      hookInfos=[{"command": "hooks/stop.sh"}], hookErrors=[],
                                      preventedContinuation=False, stopReason="",
                                      hasOutput=False, level="suggestion"))
            if r.random() < 0.5:
                self.w.write(self.env("system", subtype="turn_duration",
                                      durationMs=r.randint(3000, 1500000), isMeta=False))
            if r.random() < 0.05:
                self.w.write({"type": "queue-operation", "operation": "enqueue",
                              "timestamp": iso_ms(self.now), "sessionId": self.sid,
                              "content": g.sentence()})

    def run(self, title, first_prompt=None, truncated_tail=False):
        r = self.r
        self.first_prompt = first_prompt
        if not self.sidechain and r.random() < 0.3:
            self.w.write({"type": "summary", "summary": title, "leafUuid": self.g.uuid4()})
        first = True
        compacted = False
        while self.w.bytes < self.target:
            self.turn(first)
            first = False
            if (not self.sidechain and not compacted and self.w.bytes > self.target * 0.5
                    and r.random() < 0.3):
                self.compaction()
                compacted = True
        if not self.sidechain and r.random() < 0.15:
            self.w.write({"type": "custom-title", "customTitle": title, "sessionId": self.sid})
        elif not self.sidechain and r.random() < 0.05:
            self.w.write({"type": "agent-name", "agentName": title, "sessionId": self.sid})
        if not self.sidechain and r.random() < 0.2:
            self.w.write({"type": "cost-state", "sessionId": self.sid,
                          "totalDuration": self.now - self.start,
                          "totalCostUSD": round(r.random() * 30, 4)})
        if truncated_tail:
            # A session Claude Code is still writing ends in half a record.
            self.w.raw(compact(self.env("assistant", message={"role": "assistant"}))[:70])
        self.w.close()
        return self.now


def gen_claude(g, home, budget, literal_sessions, man):
    r = g.rng
    root = os.path.join(home, ".claude", "projects")
    os.makedirs(root, exist_ok=True)
    sizer = SessionSizer(g, budget, min_size=3000)
    nproj = max(2, min(40, int((budget / 60000) ** 0.5)))
    projects = []
    for i in range(nproj):
        name = PROJECT_NAMES[i % len(PROJECT_NAMES)] + ("" if i < len(PROJECT_NAMES) else str(i))
        base = "%s/%s" % (r.choice(USER_ROOTS), name)
        projects.append(base)
    # A few worktrees of the first projects.
    for i in range(min(3, nproj)):
        projects.append("%s/.claude/worktrees/%s-%s" % (projects[i], r.choice(WORDS), g.hexid(3)))
    largest = None
    total = 0
    files = 0
    idx = -1
    for idx, size, pi, start in sizer.plan(len(projects), lambda: total):
        cwd = projects[pi]
        dirname = claude_dir_name(cwd)
        sid = g.uuid4()
        path = os.path.join(root, dirname, sid + ".jsonl")
        run_cwd = cwd if r.random() < 0.8 else cwd + "/" + r.choice(["src", "web", "docs"])
        s = ClaudeSession(g, path, sid, run_cwd, r.choice(["main", "master", "dev", ""]),
                          start, size, literal_sessions.pop() if literal_sessions and
                          r.random() < 0.5 else None)
        truncated = idx % 53 == 7
        end = s.run(r.choice(g.titles), truncated_tail=truncated)
        if truncated:
            man.setdefault("truncatedTail", []).append(os.path.relpath(path, home))
        set_mtime(path, end)
        total += s.w.bytes
        files += 1
        for agent_id, prompt, ctarget, at in s.children:
            cpath = os.path.join(root, dirname, sid, "subagents", "agent-%s.jsonl" % agent_id)
            c = ClaudeSession(g, cpath, sid, run_cwd, s.branch, at, max(ctarget, 2000), None,
                              agent_id=agent_id)
            c.model = "claude-haiku-4-5-20251001"
            cend = c.run("", first_prompt=prompt)
            set_mtime(cpath, cend)
            total += c.w.bytes
            files += 1
        if s.children and r.random() < 0.3:
            cid = "acompact-" + g.hexid(6)
            cpath = os.path.join(root, dirname, sid, "subagents", "agent-%s.jsonl" % cid)
            c = ClaudeSession(g, cpath, sid, run_cwd, s.branch, end, 4000, None, agent_id=cid)
            cend = c.run("", first_prompt="Summarize this conversation: " + g.paragraph())
            set_mtime(cpath, cend)
            total += c.w.bytes
            files += 1
        row = {"path": path, "bytes": s.w.bytes, "projectKey": dirname}
        if largest is None or s.w.bytes > largest["bytes"]:
            largest = row
    man["claude"] = {"bytes": tree_bytes(os.path.join(home, ".claude")), "files": files, "sessions": idx + 1,
                     "projects": len({claude_dir_name(p) for p in projects}),
                     "largest": rel(largest, home)}
    # Claude Code's own small files beside the history.
    write_json(os.path.join(home, ".claude", "settings.json"),
               {"permissions": {"allow": ["Bash(git status:*)"]}, "model": "sonnet"})
    write_json(os.path.join(home, ".claude.json"),
               {"numStartups": 42, "mcpServers": {"docs": {"type": "http",
                                                             "url": "http://127.0.0.1:9/mcp"}}})


# ---------------------------------------------------------------------------
# Codex
# ---------------------------------------------------------------------------

class CodexRollout(SessionFile):
    """Writes one Codex rollout file; remembers what the databases need."""

    def __init__(self, g, path, thread_id, cwd, start_ms, target, literal, parent=None):
        super().__init__(g, path, cwd, start_ms, target, literal)
        self.tid = thread_id
        self.parent = parent
        self.model = self.r.choice(MODELS_CODEX)
        self.first_prompt = None
        self.thread_name = None
        self.tokens = {"input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0,
                       "reasoning_output_tokens": 0, "total_tokens": 0}
        self.children = []

    def rec(self, typ, payload, dt=(50, 4000)):
        self.now += self.r.randint(*dt)
        self.w.write({"timestamp": iso_ms(self.now), "type": typ, "payload": payload})

    def meta(self):
        g = self.g
        payload = {"id": self.tid, "timestamp": iso_ms(self.now), "cwd": self.cwd,
                   "originator": self.r.choice(["codex_cli_rs", "codex_exec", "codex_vscode"]),
                   "cli_version": self.r.choice(["0.77.0", "0.89.0", "0.98.0", "0.104.0"]),
                   "source": "cli", "model_provider": "openai",
                   "base_instructions": {"text": g.long_texts[0]}}
        if self.parent:
            payload["source"] = {"subagent": {"thread_spawn": {
                "parent_thread_id": self.parent, "depth": 1,
                "agent_nickname": self.r.choice(PROJECT_NAMES).capitalize(),
                "agent_role": self.r.choice(["explorer", "worker", "default"])}}}
        payload["git"] = {"commit_hash": g.hexid(40), "branch": "main",
                          "repository_url": "https://git.example.org/%s.git"
                          % os.path.basename(self.cwd)}
        self.w.write({"timestamp": iso_ms(self.now), "type": "session_meta", "payload": payload})
        self.rec("response_item", {"type": "message", "role": "developer", "content": [
            {"type": "input_text", "text": "<permissions instructions>%s</permissions "
             "instructions>" % g.paragraph()}]})
        self.rec("response_item", {"type": "message", "role": "user", "content": [
            {"type": "input_text", "text": "# AGENTS.md instructions for %s\n\n<INSTRUCTIONS>\n%s"
             "\n</INSTRUCTIONS>" % (self.cwd, self.g.text())}]})

    def token_count(self):
        r = self.r
        last = {"input_tokens": r.randint(2000, 120000), "cached_input_tokens": 0,
                "output_tokens": r.randint(10, 4000), "reasoning_output_tokens": 0}
        last["cached_input_tokens"] = r.randint(0, last["input_tokens"])
        last["reasoning_output_tokens"] = r.randint(0, last["output_tokens"])
        last["total_tokens"] = last["input_tokens"] + last["output_tokens"]
        for k in self.tokens:
            self.tokens[k] += last[k]
        self.rec("event_msg", {"type": "token_count", "info": {
            "total_token_usage": dict(self.tokens), "last_token_usage": last,
            "model_context_window": 258400},
            "rate_limits": {"primary": {"used_percent": float(r.randint(0, 90)),
                                        "window_minutes": 300, "resets_at": 1769354480},
                            "secondary": {"used_percent": float(r.randint(0, 90)),
                                          "window_minutes": 10080, "resets_at": 1769769918},
                            "credits": None, "plan_type": None}})

    def tool(self, turn):
        r = self.r
        g = self.g
        call = "call_" + g.b62(24)
        k = r.random()
        if k < 0.55:
            cmd = r.choice(SHELL_CMDS)
            self.rec("response_item", {"type": "function_call", "name": "exec_command",
                                       "arguments": compact({"cmd": cmd, "workdir": self.cwd,
                                                             "yield_time_ms": 10000}),
                                       "call_id": call})
            out = g.pick(g.outputs, self.limit)
            code = 0 if r.random() < 0.9 else 1
            self.rec("response_item", {"type": "function_call_output", "call_id": call,
                                       "output": "Chunk ID: %s\nWall time: %.4f seconds\n"
                                       "Process exited with code %d\nOriginal token count: %d\n"
                                       "Output:\n%s" % (g.hexid(6), r.random() * 9, code,
                                                        len(out) // 4, out)})
        elif k < 0.75:
            fp = g.src_path(self.cwd)
            old, new = g.code_line(), g.code_line()
            ctx = [g.code_line() for _ in range(3)]
            patch = "*** Begin Patch\n*** Update File: %s\n@@\n %s\n-%s\n+%s\n*** End Patch" % (
                fp, "\n ".join(ctx), old, new)
            self.rec("response_item", {"type": "custom_tool_call", "status": "completed",
                                       "call_id": call, "name": "apply_patch", "input": patch})
            self.rec("event_msg", {"type": "patch_apply_end", "call_id": call, "turn_id": turn,
                                   "stdout": "Success. Updated the following files:\nM %s\n" % fp,
                                   "stderr": "", "success": True,
                                   "changes": {fp: {"type": "update",
                                                    "unified_diff": "@@ -1,4 +1,4 @@\n %s\n-%s\n+%s\n"
                                                    % ("\n ".join(ctx), old, new),
                                                    "move_path": None}}})
            self.rec("response_item", {"type": "custom_tool_call_output", "call_id": call,
                                       "output": compact({"output": "Success. Updated the following "
                                                          "files:\nM %s\n" % fp, "metadata": {
                                                              "exit_code": 0,
                                                              "duration_seconds": 0.0}})})
        elif k < 0.82:
            self.rec("response_item", {"type": "web_search_call", "status": "completed",
                                       "action": {"type": "search", "query": g.sentence()}})
        elif k < 0.88:
            self.rec("response_item", {"type": "function_call", "name": "update_plan",
                                       "arguments": compact({"plan": [
                                           {"step": g.sentence()[:60],
                                            "status": r.choice(["pending", "completed",
                                                                "in_progress"])}
                                           for _ in range(r.randint(2, 5))]}), "call_id": call})
            self.rec("response_item", {"type": "function_call_output", "call_id": call,
                                       "output": "Plan updated"})
        elif k < 0.90:
            # A Code Mode cell: one "exec" call whose code calls tools itself.
            cmd = r.choice(SHELL_CMDS)
            self.rec("response_item", {"type": "custom_tool_call", "status": "completed",
                                       "call_id": call, "name": "exec",
                                       "input": "const out = await tools.exec_command({cmd: %s});"
                                       "\nconsole.log(out.output.slice(0, 2000));" % compact(cmd)})
            self.rec("response_item", {"type": "custom_tool_call_output", "call_id": call,
                                       "output": g.pick(g.outputs, self.limit)})
        elif k < 0.93 and not self.parent:
            child = self.g.uuid7(self.now)
            self.rec("response_item", {"type": "function_call", "name": "spawn_agent",
                                       "arguments": compact({"message": g.paragraph(),
                                                             "agent_type": "explorer"}),
                                       "call_id": call})
            self.rec("response_item", {"type": "function_call_output", "call_id": call,
                                       "output": compact({"agent_id": child,
                                                          "nickname": "Scout"})})
            self.children.append((child, self.now))
        else:
            server = r.choice(["docs", "tracker", "browser"])
            self.rec("response_item", {"type": "function_call",
                                       "name": "mcp__%s__%s" % (server, r.choice(IDENTS)),
                                       "arguments": compact({"query": g.sentence()}),
                                       "call_id": call})
            self.rec("response_item", {"type": "function_call_output", "call_id": call,
                                       "output": compact([{"type": "text", "text": g.text()}])})

    def turn(self):
        r = self.r
        g = self.g
        turn = self.g.uuid7(self.now)
        self.rec("turn_context", {"turn_id": turn, "cwd": self.cwd, "approval_policy": "on-request",
                                  "sandbox_policy": {"type": "workspace-write",
                                                     "network_access": False},
                                  "model": self.model, "effort": r.choice(["medium", "high"]),
                                  "summary": "auto"})
        self.rec("event_msg", {"type": "task_started", "turn_id": turn,
                               "model_context_window": 258400})
        text = g.prompt()
        if self.literal:
            text = "%s %s" % (text, self.literal)
            self.literal = None
        if self.first_prompt is None:
            self.first_prompt = text
        content = [{"type": "input_text", "text": text}]
        images = []
        if r.random() < 0.06:
            url = "data:image/png;base64," + r.choice(g.images[:4])
            content.append({"type": "input_image", "image_url": url})
            images.append(url)
        self.rec("response_item", {"type": "message", "role": "user", "content": content})
        self.rec("event_msg", {"type": "user_message", "message": text, "images": images})
        for _ in range(int(r.paretovariate(1.4)) % 30):
            if r.random() < 0.7:
                summary = g.sentence()
                self.rec("response_item", {"type": "reasoning", "summary": [
                    {"type": "summary_text", "text": "**%s**\n\n%s" % (summary, g.paragraph())}],
                    "content": None,
                    "encrypted_content": "gAAAAAB" + r.choice(g.signatures) * 2})
                self.rec("event_msg", {"type": "agent_reasoning", "text": "**%s**" % summary})
            if r.random() < 0.25:
                msg = g.paragraph(1, 2)
                self.rec("event_msg", {"type": "agent_message", "message": msg,
                                       "phase": "commentary"})
                self.rec("response_item", {"type": "message", "role": "assistant", "content": [
                    {"type": "output_text", "text": msg}], "phase": "commentary"})
            self.tool(turn)
            self.token_count()
            if self.w.bytes >= self.target:
                break
        if r.random() < 0.04:
            self.rec("event_msg", {"type": "turn_aborted", "turn_id": turn,
                                   "reason": "interrupted"})
            return
        final = g.text()
        self.rec("event_msg", {"type": "agent_message", "message": final, "phase": "final_answer"})
        self.rec("response_item", {"type": "message", "role": "assistant", "content": [
            {"type": "output_text", "text": final}], "phase": "final_answer"})
        self.token_count()
        self.rec("event_msg", {"type": "task_complete", "turn_id": turn,
                               "last_agent_message": final[:200]})

    def run(self):
        self.meta()
        compacted = False
        while self.w.bytes < self.target:
            self.turn()
            if not compacted and self.w.bytes > self.target * 0.6 and self.r.random() < 0.25:
                self.rec("compacted", {"message": "", "replacement_history": [
                    {"type": "message", "role": "user", "content": [
                        {"type": "input_text", "text": self.first_prompt or ""}]},
                    {"type": "message", "role": "assistant", "content": [
                        {"type": "output_text", "text": self.g.text()}], "phase": "final_answer"}]})
                self.rec("event_msg", {"type": "context_compacted"})
                compacted = True
            if self.r.random() < 0.03:
                self.thread_name = self.r.choice(self.g.titles)
                self.rec("event_msg", {"type": "thread_name_updated", "thread_id": self.tid,
                                       "thread_name": self.thread_name})
        self.w.close()
        return self.now


def thread_items(g, thread_id, start_ms, target):
    """Items of the paginated history for one thread: (item_id, ordinal, turn, ms, json)."""
    r = g.rng
    rows = []
    size = 0
    limit = max(1500, target // 4)
    ordinal = 0
    now = start_ms
    while size < target:
        turn = g.uuid7(now)
        items = [{"type": "userMessage", "id": g.uuid4(),
                  "content": [{"type": "text", "text": g.prompt(), "text_elements": []}]}]
        for _ in range(r.randint(0, 8)):
            k = r.random()
            if k < 0.3:
                items.append({"type": "reasoning", "id": "rs_" + g.hexid(24),
                              "summary": [g.sentence()], "content": []})
            elif k < 0.75:
                items.append({"type": "commandExecution", "id": "call_" + g.b62(24),
                              "command": "/bin/bash -lc '%s'" % r.choice(SHELL_CMDS),
                              "cwd": "/", "processId": None, "status": "completed",
                              "commandActions": [], "aggregatedOutput": g.pick(g.outputs, limit),
                              "exitCode": 0, "durationMs": r.randint(5, 9000)})
            elif k < 0.9:
                fp = g.src_path("/work")
                items.append({"type": "fileChange", "id": "call_" + g.b62(24), "status": "completed",
                              "changes": [{"path": fp, "kind": {"type": "update", "move_path": None},
                                           "diff": "@@ -1,2 +1,2 @@\n-%s\n+%s\n"
                                           % (g.code_line(), g.code_line())}]})
            else:
                items.append({"type": "agentMessage", "id": "msg_" + g.hexid(24),
                              "text": g.paragraph(1, 2), "phase": "commentary"})
        items.append({"type": "agentMessage", "id": "msg_" + g.hexid(24), "text": g.text(),
                      "phase": "final_answer"})
        if r.random() < 0.03:
            items.append({"type": "contextCompaction", "id": g.uuid4()})
        for it in items:
            now += r.randint(100, 20000)
            text = compact(it)
            rows.append((thread_id, it["id"], ordinal, turn, now, text))
            ordinal += 1
            size += len(text.encode("utf-8"))
    return rows, size, now


def gen_codex(g, home, budget, literal_sessions, man, compress):
    r = g.rng
    chome = os.path.join(home, ".codex")
    os.makedirs(chome, exist_ok=True)
    sizer = SessionSizer(g, budget * 0.9, min_size=2500)
    nproj = max(2, min(30, int((budget / 60000) ** 0.5)))
    projects = ["%s/%s" % (r.choice(USER_ROOTS), PROJECT_NAMES[(i + 7) % len(PROJECT_NAMES)]
                           + ("" if i < len(PROJECT_NAMES) else str(i))) for i in range(nproj)]
    threads = []      # state rows
    edges = []
    index_lines = []
    history_lines = []
    items = []
    projected = []
    total = 0
    files = 0
    largest = None
    largest_zst = None
    to_compress = []

    def place(tid, start):
        day = time.gmtime(start // 1000)
        name = "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", day), tid)
        archived = r.random() < 0.1
        if archived:
            return os.path.join(chome, "archived_sessions", name), True
        return os.path.join(chome, "sessions", time.strftime("%Y/%m/%d", day), name), False

    def add_thread(tid, cwd, start, end, rollout, title, archived, parent, model, first):
        threads.append({"id": tid, "rollout_path": rollout, "created_at": start // 1000,
                        "updated_at": end // 1000, "created_at_ms": start, "updated_at_ms": end,
                        "source": "vscode" if parent is None else "subagent",
                        "thread_source": "subagent" if parent else None,
                        "model_provider": "openai", "cwd": cwd, "title": title or "",
                        "archived": 1 if archived else 0, "model": model,
                        "cli_version": "0.98.0", "first_user_message": first or "",
                        "tokens_used": r.randint(0, 900000)})

    idx = -1
    first_child = None
    for idx, size, pi, start in sizer.plan(nproj, lambda: total):
        cwd = projects[pi]
        tid = g.uuid7(start)
        path, archived = place(tid, start)
        ro = CodexRollout(g, path, tid, cwd, start, size,
                          literal_sessions.pop() if literal_sessions and r.random() < 0.5
                          else None)
        end = ro.run()
        set_mtime(path, end)
        total += ro.w.bytes
        files += 1
        zst = idx > 0 and r.random() < 0.25
        final_path = path + ".zst" if zst else path
        if zst:
            to_compress.append((path, end))
        row = {"path": final_path, "bytes": ro.w.bytes, "projectKey": cwd, "plainBytes": ro.w.bytes}
        if largest is None or ro.w.bytes > largest["bytes"]:
            largest = row
        if zst and (largest_zst is None or ro.w.bytes > largest_zst["plainBytes"]):
            largest_zst = row
        title = ro.thread_name or (r.choice(g.titles) if r.random() < 0.5 else "")
        add_thread(tid, cwd, start, end, path, title, archived and r.random() < 0.5, None,
                   ro.model, ro.first_prompt)
        if r.random() < 0.3:
            index_lines.append({"id": tid, "thread_name": r.choice(g.titles),
                                "updated_at": iso_ms(end)})
        history_lines.append({"session_id": tid, "ts": start // 1000,
                              "text": (ro.first_prompt or "")[:200]})
        if zst and r.random() < 0.7:
            rows, _, _ = thread_items(g, tid, start, min(size // 4, 400000))
            items.extend(rows)
            projected.append(tid)
        for child, at in ro.children:
            cpath, _ = place(child, at)
            c = CodexRollout(g, cpath, child, cwd, at, int(min(size * 0.3, 4000 +
                                                               r.paretovariate(1.3) * 15000)),
                             None, parent=tid)
            cend = c.run()
            set_mtime(cpath, cend)
            total += c.w.bytes
            files += 1
            add_thread(child, cwd, at, cend, cpath, "", False, tid, c.model, c.first_prompt)
            edges.append((tid, child))
            if first_child is None:
                first_child = {"path": cpath, "thread": child, "parent": tid, "bytes": c.w.bytes}

    # Threads that live only in the paginated history.
    db_budget = max(20000, int(budget * 0.08))
    spent = 0
    while spent < db_budget:
        start = BASE_EPOCH_MS - r.randint(0, 60 * 86400000)
        tid = g.uuid7(start)
        rows, n, end = thread_items(g, tid, start, int(min(db_budget - spent + 1000,
                                                            2000 + r.paretovariate(1.2) * 20000)))
        spent += n
        items.extend(rows)
        projected.append(tid)
        cwd = r.choice(projects)
        add_thread(tid, cwd, start, end, os.path.join(chome, "sessions", "gone",
                                                      "rollout-%s.jsonl" % tid),
                   r.choice(g.titles), False, None, r.choice(MODELS_CODEX), "")

    for path, end in to_compress:
        subprocess.run(["zstd", "-q", "-3", "-T1", "--rm", "-f", "--no-progress", path, "-o",
                        path + ".zst"], check=True)
        set_mtime(path + ".zst", end)
    if largest_zst:
        largest_zst["bytes"] = os.path.getsize(largest_zst["path"])

    write_lines(os.path.join(chome, "session_index.jsonl"), index_lines)
    write_lines(os.path.join(chome, "history.jsonl"), history_lines)
    write_state_db(os.path.join(chome, "state_5.sqlite"), threads, edges)
    write_old_state_db(os.path.join(chome, "state_4.sqlite"), threads[:3])
    write_history_db(os.path.join(chome, "thread_history_2.sqlite"), items, projected)
    write_text(os.path.join(chome, "config.toml"),
               'model = "gpt-5.2-codex"\n\n[mcp_servers.docs]\nurl = "http://127.0.0.1:9/mcp"\n')
    for name in ("session_index.jsonl", "history.jsonl", "state_5.sqlite", "state_4.sqlite",
                 "thread_history_2.sqlite", "config.toml"):
        p = os.path.join(chome, name)
        set_mtime(p, BASE_EPOCH_MS)
        total += os.path.getsize(p)
    man["codex"] = {"bytes": tree_bytes(chome), "plainBytes": total, "files": files, "sessions": idx + 1,
                    "projects": nproj, "compressed": len(to_compress),
                    "threadRows": len(threads), "historyItems": len(items),
                    "largest": rel(largest, home)}
    if largest_zst:
        man["codex"]["largestCompressed"] = rel(largest_zst, home)
    if first_child:
        man["codex"]["subagent"] = rel(first_child, home)


def write_state_db(path, threads, edges):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    cols = ["id", "rollout_path", "created_at", "updated_at", "created_at_ms", "updated_at_ms",
            "source", "thread_source", "model_provider", "cwd", "title", "archived", "model",
            "cli_version", "first_user_message", "tokens_used"]
    db.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, "
               "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, created_at_ms INTEGER, "
               "updated_at_ms INTEGER, source TEXT NOT NULL, thread_source TEXT, "
               "model_provider TEXT NOT NULL, cwd TEXT NOT NULL, title TEXT NOT NULL, "
               "archived INTEGER NOT NULL DEFAULT 0, model TEXT, cli_version TEXT NOT NULL, "
               "first_user_message TEXT NOT NULL, tokens_used INTEGER NOT NULL)")
    db.execute("CREATE TABLE thread_spawn_edges (parent_thread_id TEXT NOT NULL, "
               "child_thread_id TEXT NOT NULL PRIMARY KEY, status TEXT NOT NULL)")
    db.executemany("INSERT INTO threads (%s) VALUES (%s)" % (", ".join(cols),
                                                             ", ".join("?" * len(cols))),
                   [tuple(t[c] for c in cols) for t in threads])
    db.executemany("INSERT INTO thread_spawn_edges VALUES (?, ?, 'closed')", edges)
    db.commit()
    db.close()


def write_old_state_db(path, threads):
    """An older, smaller state database beside the newest one: readers take the highest."""
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, "
               "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, cwd TEXT NOT NULL)")
    db.executemany("INSERT INTO threads VALUES (?, ?, ?, ?, ?)",
                   [(t["id"], t["rollout_path"], t["created_at"], t["updated_at"], t["cwd"])
                    for t in threads])
    db.commit()
    db.close()


def write_history_db(path, items, projected):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE thread_items (thread_id TEXT NOT NULL, item_id TEXT NOT NULL, "
               "rollout_ordinal INTEGER NOT NULL, turn_id TEXT, created_at_ms INTEGER NOT NULL, "
               "item_json TEXT NOT NULL, PRIMARY KEY (thread_id, item_id))")
    db.execute("CREATE INDEX thread_items_order ON thread_items (thread_id, rollout_ordinal)")
    db.execute("CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY, "
               "projected_through_ordinal INTEGER NOT NULL)")
    db.executemany("INSERT INTO thread_items VALUES (?, ?, ?, ?, ?, ?)", items)
    last = {}
    for row in items:
        last[row[0]] = row[2]
    db.executemany("INSERT INTO thread_history_projection_state VALUES (?, ?)",
                   [(t, last.get(t, 0)) for t in projected])
    db.commit()
    db.close()


# ---------------------------------------------------------------------------

class SessionSizer:
    """Session sizes from a few KB up: first one large session (15% of the budget),
    then heavy-tailed sizes until the bytes actually written reach the budget."""

    def __init__(self, g, budget, min_size):
        self.r = g.rng
        self.budget = budget
        self.min_size = min_size
        self.cap = max(min_size * 2, budget * 0.06)
        self.first = True

    def next(self, spent):
        left = self.budget - spent
        if self.first:
            self.first = False
            return int(max(self.min_size, self.budget * 0.15))
        if left < self.min_size:
            return None
        s = int(min(self.cap, self.min_size * self.r.paretovariate(0.75), left))
        return max(self.min_size, s)

    def plan(self, nproj, spent):
        """Yields (index, target size, project index, start ms) until spent() reaches
        the budget. The first, largest session goes to the first project; the
        others spread over the projects with a skew."""
        idx = 0
        while True:
            size = self.next(spent())
            if size is None:
                return
            pi = 0 if idx == 0 else min(nproj - 1, int(self.r.paretovariate(0.8)) - 1)
            start = BASE_EPOCH_MS - self.r.randint(0, 120 * 86400000)
            yield idx, size, pi, start
            idx += 1


def tree_bytes(top):
    n = 0
    for folder, _, names in os.walk(top):
        for name in names:
            n += os.path.getsize(os.path.join(folder, name))
    return n


def rel(row, home):
    out = dict(row)
    out["path"] = os.path.relpath(row["path"], home)
    return out


def write_json(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=2, sort_keys=True)
        f.write("\n")
    set_mtime(path, BASE_EPOCH_MS)


def write_lines(path, rows):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for row in rows:
            f.write(compact(row) + "\n")


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def gen_skills(g, home, count, man):
    """`count` Skills in the home's ".agents/skills", every other one also reached
    through a relative link from Claude Code's ".claude/skills"; each holds a
    SKILL.md with front matter and 19 more files of about 5 KB (scripts and
    notes), a few of them with a line that the risk rules flag."""
    shared = os.path.join(home, ".agents", "skills")
    own = os.path.join(home, ".claude", "skills")
    os.makedirs(shared, exist_ok=True)
    os.makedirs(own, exist_ok=True)
    files = total = 0
    for i in range(count):
        name = "skill-%04d" % i
        body = os.path.join(shared, name)
        os.makedirs(os.path.join(body, "scripts"))
        for k in range(20):
            if k == 0:
                rel, text = "SKILL.md", "---\nname: %s\ndescription: %s\n---\n" % (name, g.sentence())
            elif k < 6:
                rel, text = "scripts/step%02d.sh" % k, "#!/bin/sh\n"
            else:
                rel, text = "notes%02d.md" % k, "# Notes\n"
            while len(text) < 5000:
                text += g.sentence() + "\n"
            if k % 7 == 3:
                text += "rm -rf ./build\n"
            path = os.path.join(body, rel)
            write_text(path, text)
            set_mtime(path, BASE_EPOCH_MS)
            files += 1
            total += os.path.getsize(path)
        if i % 2 == 0:
            os.symlink(os.path.join("..", "..", ".agents", "skills", name), os.path.join(own, name))
    man["skills"] = {"count": count, "files": files, "bytes": total, "root": ".agents/skills"}


# What Claude Code sends with every request of a session: one system prompt and
# one tool list, the same from request to request (a review cites them from
# each request it links to a message).
def claude_background(g):
    system = " ".join(g.paragraph() for _ in range(12))
    tools = [{"name": name, "description": " ".join(g.sentence() for _ in range(10)),
              "input_schema": {"type": "object", "properties": {w: {"type": "string", "description": g.sentence()}
                                                                for w in ("path", "pattern", "command")}}}
             for name in ("Bash", "Read", "Edit", "Write", "Grep", "Glob", "Task", "WebFetch",
                          "TodoWrite", "NotebookEdit", "WebSearch", "Skill")]
    return system, tools


def gen_claude_captures(g, home, man, rows=5000, background=None):
    """Request captures of the largest Claude Code session, as Claude Code
    writes them when told to (an "index.jsonl" row per request naming its body
    and answer files): up to `rows` of them, one per request of the session,
    in ".bench-captures/claude" (outside the agents' folders, so that no other
    row reads them; bench/run names the folder in OTEL_LOG_RAW_API_BODIES)."""
    largest = os.path.join(home, man["claude"]["largest"]["path"])
    root = os.path.join(home, ".bench-captures", "claude")
    os.makedirs(os.path.join(root, "bodies"), exist_ok=True)
    seen = set()
    index = []
    history = []
    with open(largest, encoding="utf-8") as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            msg = rec.get("message") if isinstance(rec, dict) else None
            if not isinstance(msg, dict):
                continue
            if rec.get("type") == "user" and isinstance(msg.get("content"), str):
                history = (history + [{"role": "user", "content": msg["content"]}])[-6:]
            if rec.get("type") != "assistant" or len(index) >= rows:
                continue
            rid, mid = rec.get("requestId"), msg.get("id")
            if not rid or not mid or rid in seen:
                continue
            seen.add(rid)
            n = len(index)
            if background:
                system, tools = background
                body = {"model": msg.get("model"),
                        "system": [{"type": "text", "text": system},
                                   {"type": "text", "text": "Today is request %d." % n}],
                        "tools": tools, "messages": history or [{"role": "user", "content": g.prompt()}]}
            else:
                body = {"model": msg.get("model"), "system": [{"type": "text", "text": g.paragraph()}],
                        "tools": [{"name": "Bash", "description": g.sentence(), "input_schema": {"type": "object"}}],
                        "messages": history or [{"role": "user", "content": g.prompt()}]}
            answer = {"id": mid, "content": msg.get("content") or []}
            for suffix, doc in (("request", body), ("response", answer)):
                path = os.path.join(root, "bodies", "%05d.%s.json" % (n, suffix))
                write_text(path, compact(doc))
                set_mtime(path, BASE_EPOCH_MS)
            index.append({"message_uuid": rec.get("uuid"), "session_id": rec.get("sessionId"),
                          "request_id": rid, "message_id": mid, "model": msg.get("model"),
                          "request_file": "bodies/%05d.request.json" % n,
                          "response_file": "bodies/%05d.response.json" % n})
    write_lines(os.path.join(root, "index.jsonl"), index)
    set_mtime(os.path.join(root, "index.jsonl"), BASE_EPOCH_MS)
    man["claude"]["captures"] = {"root": ".bench-captures/claude", "rows": len(index),
                                 "bytes": tree_bytes(root)}


def gen_codex_trace_root(g, home, man, budget):
    """Codex trace bundles of other threads (not the sub-agent's nor its
    parent's), about `budget` bytes in all, in ".bench-captures/codex": a
    sub-agent's trace reads every bundle of the root, and only the lines that
    name its thread matter. Each bundle is a "trace-…-THREAD" folder with
    "manifest.json" and a "trace.jsonl" of tool, code cell and inference
    events; about one line in ten holds an escaped string."""
    r = g.rng
    root = os.path.join(home, ".bench-captures", "codex")
    os.makedirs(root, exist_ok=True)
    nbundles = max(2, min(40, int(budget // 25_000_000)))
    per_bundle = budget // nbundles
    total = 0
    for b in range(nbundles):
        start = BASE_EPOCH_MS - (nbundles - b) * 3_600_000
        thread = g.uuid7(start)
        rollout = g.uuid7(start + 1)
        folder = os.path.join(root, "trace-%s-%s" % (time.strftime("%Y%m%dT%H%M%S", time.gmtime(start // 1000)),
                                                     thread))
        os.makedirs(folder)
        write_text(os.path.join(folder, "manifest.json"),
                   compact({"schema_version": 3, "rollout_id": rollout, "thread_id": thread}))
        # A few hundred distinct events, written over and over with a rising seq.
        templates = []
        for k in range(300):
            turn = "turn-%d" % (k // 30)
            kind = k % 6
            if kind == 0:
                payload = {"type": "inference_started", "inference_call_id": "inf-%d" % k, "model": "gpt-5",
                           "request_payload": {"raw_payload_id": "p-%d" % k, "shard": k % 4}}
            elif kind == 1:
                payload = {"type": "inference_completed", "inference_call_id": "inf-%d" % (k - 1),
                           "response_id": "resp_%s" % g.hexid(24),
                           "response_payload": {"raw_payload_id": "r-%d" % k, "shard": k % 4}}
            elif kind == 2:
                payload = {"type": "tool_call_started", "tool_call_id": "tc-%d" % k,
                           "model_visible_call_id": "call_%s" % g.hexid(20),
                           "kind": {"type": "mcp", "server": "docs", "tool": "search"},
                           "summary": {"label": g.sentence()}}
            elif kind == 3:
                payload = {"type": "tool_call_ended", "tool_call_id": "tc-%d" % (k - 1), "status": "completed"}
            elif kind == 4:
                payload = {"type": "code_cell_started", "runtime_cell_id": "cell-%d" % k,
                           "model_visible_call_id": "call_%s" % g.hexid(20),
                           "source_js": "const r = await tools.search({q: \"%s\"});\nreturn r;" % g.sentence()
                           if r.random() < 0.5 else "return 1;"}
            else:
                payload = {"type": "tool_call_runtime_started", "tool_call_id": "tc-%d" % (k - 3),
                           "kind": {"type": "mcp", "server": "docs", "tool": "search"},
                           "note": g.paragraph(1, 3)}
            templates.append((turn, compact(payload)))
        head = '{"seq":%d,"wall_time_unix_ms":%d,"thread_id":"' + thread + '","rollout_id":"' + rollout + \
               '","codex_turn_id":"%s","payload":'
        written = 0
        seq = 0
        with open(os.path.join(folder, "trace.jsonl"), "w", encoding="utf-8", newline="\n") as f:
            chunk = []
            while written < per_bundle:
                turn, payload = templates[seq % len(templates)]
                line = (head % (seq, start + seq * 7, turn)) + payload + "}\n"
                chunk.append(line)
                written += len(line)
                seq += 1
                if len(chunk) >= 4096:
                    f.write("".join(chunk))
                    chunk = []
            f.write("".join(chunk))
        for name in ("manifest.json", "trace.jsonl"):
            set_mtime(os.path.join(folder, name), start)
        total += written
    man["codex"]["traceRoot"] = {"root": ".bench-captures/codex", "bundles": nbundles, "bytes": tree_bytes(root)}


def start_home(out, size, seed):
    """The generator and the manifest's first members of a new home in the
    empty or absent folder `out`."""
    g = Gen(seed)
    os.makedirs(out, exist_ok=True)
    if os.listdir(out):
        raise SystemExit("output folder is not empty: %s" % out)
    man = {"generatorVersion": GENERATOR_VERSION, "seed": seed, "targetBytes": size,
           "searchLiteral": g.literal}
    return g, man


def generate(out, size, seed, compress=True, trace_root_bytes=None):
    g, man = start_home(out, size, seed)
    # The literal appears in a handful of sessions of each agent: search finds a few hits.
    gen_claude(g, out, size * 0.6, [g.literal] * 4, man)
    # Its own generator: the rest of the home stays what this seed made before.
    gen_claude_captures(Gen(seed + 7), out, man)
    gen_codex(g, out, size * 0.4, [g.literal] * 4, man, compress)
    man["totalBytes"] = man["claude"]["bytes"] + man["codex"]["bytes"]
    # 1,000 Skills from a 2 GB home on; fewer in small homes (not counted in totalBytes).
    gen_skills(g, out, min(1000, max(4, int(size // 2_000_000))), man)
    # Other threads' trace bundles: 1 GB from a 2 GB home on (not counted in totalBytes).
    if trace_root_bytes is None:
        trace_root_bytes = min(1_000_000_000, size // 2)
    gen_codex_trace_root(Gen(seed + 11), out, man, trace_root_bytes)
    write_json(os.path.join(out, "bench-manifest.json"), man)
    return man


def generate_big_claude(out, size, seed):
    """One Claude Code session of about `size` bytes and a capture of each of
    its requests (up to 5,000), every capture with the same long system prompt
    and tool list: the review material's background of a long session."""
    g, man = start_home(out, size, seed)
    cwd = "/home/sam/work/atlas"
    dirname = claude_dir_name(cwd)
    sid = g.uuid4()
    path = os.path.join(out, ".claude", "projects", dirname, sid + ".jsonl")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = ClaudeSession(g, path, sid, cwd, "main", BASE_EPOCH_MS, size, None)
    end = s.run("big session")
    set_mtime(path, end)
    man["claude"] = {"bytes": s.w.bytes, "files": 1, "sessions": 1, "projects": 1,
                     "largest": rel({"path": path, "bytes": s.w.bytes, "projectKey": dirname}, out)}
    cg = Gen(seed + 7)
    gen_claude_captures(cg, out, man, background=claude_background(cg))
    man["codex"] = {"bytes": 0, "files": 0}
    man["totalBytes"] = s.w.bytes
    write_json(os.path.join(out, "bench-manifest.json"), man)
    return man


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="output folder (the generated home); must be empty or absent")
    ap.add_argument("--size", default="50M", help="total size, e.g. 500K, 300M, 2G")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trace-root", default=None,
                    help="size of the Codex trace root of other threads (default: half the size, at most 1G)")
    ap.add_argument("--big-claude", action="store_true",
                    help="write only one Claude Code session of the size, with background-carrying captures")
    args = ap.parse_args(argv)
    t0 = time.time()
    if args.big_claude:
        man = generate_big_claude(os.path.abspath(args.out), parse_size(args.size), args.seed)
        sys.stderr.write("generated one %.1f MB Claude Code session and %d captures in %.1f s\n" % (
            man["totalBytes"] / 1e6, man["claude"]["captures"]["rows"], time.time() - t0))
        return
    man = generate(os.path.abspath(args.out), parse_size(args.size), args.seed,
                   trace_root_bytes=parse_size(args.trace_root) if args.trace_root else None)
    sys.stderr.write("generated %.1f MB (%d Claude files, %d Codex files) in %.1f s\n" % (
        man["totalBytes"] / 1e6, man["claude"]["files"], man["codex"]["files"],
        time.time() - t0))


if __name__ == "__main__":
    main()
