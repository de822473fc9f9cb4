#!/usr/bin/env python3
"""Times read_session of the largest Claude Code session and Codex rollout of a home.

    bench/big_session.py HOME [--call build/tallowmere-call] [--repeat 5] [--base OTHER/tallowmere-call] [--load N [--load-apart] [--warm 20]]

Meant for the large real-shaped sessions that /work/shared/tools/big-real-session
writes (one of each agent). Each run is its own process, with its reply sent to
/dev/null, beside `cat` of the same file in the same round; the rows give the
median wall time, the median CPU time (user + system, and each apart), MB/s of
the file per wall second, the largest resident set of the child and the ratio
to `cat`, as Markdown table rows. With --base another build's read_session runs in each
round too (the two taking turns to go first), so both meet the same load; the load average before
and after is printed under the table. With --load N the script makes a load of
its own first: N busy loops (`sh -c 'while :; do :; done'`, at the default
nice level) run for the whole measurement and are ended by their ids after it.
They share this script's session, so where the kernel schedules by session
(autogroup, /proc/sys/kernel/sched_autogroup_enabled) they share the read's
group and each loop takes as much as one of its threads. With --load-apart the
loops run as one other program does, a build started in another terminal:
under one shell in a session of their own, ended with that process group.
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def largest(pattern):
    files = [f for f in glob.glob(pattern, recursive=True) if os.path.isfile(f)]
    return max(files, key=os.path.getsize) if files else None


def run(argv, env):
    """Wall seconds, CPU seconds (user + system), user seconds, system seconds
    and peak resident MB of one process.

    Measured by /usr/bin/time: a child forked straight from this Python process
    would start from Python's resident set."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        done = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + argv,
                              stdout=null, stderr=subprocess.PIPE, env=env)
        if done.returncode != 0:
            sys.exit(f"{argv[0]} failed: {done.stderr.decode(errors='replace').strip()}")
        wall, user, system, peak_kb = report.read().split()[-4:]
    return float(wall), float(user) + float(system), float(user), float(system), int(peak_kb) / 1024.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("home")
    ap.add_argument("--call", default=os.path.join(os.path.dirname(__file__), "..", "build", "tallowmere-call"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--base", help="another build's tallowmere-call, run in the same rounds")
    ap.add_argument("--load", type=int, default=0, help="busy loops to run beside the measurement")
    ap.add_argument("--warm", type=float, default=20,
                    help="seconds the loops run before the first round (the 1-minute load average lags)")
    ap.add_argument("--load-apart", action="store_true",
                    help="run the busy loops in a session of their own, as another program's")
    args = ap.parse_args()
    if args.load_apart and args.load:
        spin = f'for i in $(seq {args.load}); do sh -c "while :; do :; done" & done; wait'
        loops = [subprocess.Popen(["sh", "-c", spin], start_new_session=True)]
    else:
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.load)]
    try:
        if loops:
            time.sleep(args.warm)  # let the load average see them
        measure(args)
    finally:
        for p in loops:
            if args.load_apart:
                os.killpg(p.pid, 9)  # the shell and its loops: the group this script made
            else:
                p.kill()
            p.wait()


def measure(args):

    home = os.path.abspath(args.home)
    sessions = [
        ("claude", largest(os.path.join(home, ".claude", "projects", "*", "*.jsonl"))),
        ("codex", largest(os.path.join(home, ".codex", "sessions", "**", "rollout-*.jsonl"))),
    ]
    with tempfile.TemporaryDirectory() as data:
        env = {k: v for k, v in os.environ.items()
               if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT")}
        env.update(TALLOWMERE_TEST_HOME=home, HOME=home, TALLOWMERE_DATA_DIR=data)
        loads = [os.getloadavg()[0]]
        print("| agent | command | wall s | CPU s | user s | sys s | MB/s | peak MB | vs cat |")
        print("|---|---|---|---|---|---|---|---|---|")
        for agent, path in sessions:
            if not path:
                continue
            size = os.path.getsize(path)
            what = json.dumps({"agent": agent, "path": path})
            cat, ours, base = [], [], []
            for round_no in range(args.repeat):
                cat.append(run(["cat", path], env))
                # The two builds take turns to go first: a read just after
                # another one gets the pages that one freed, which this
                # machine hands out many times faster than pages left idle.
                turns = [(ours, args.call)] + ([(base, args.base)] if args.base else [])
                if round_no % 2:
                    turns.reverse()
                for runs, call in turns:
                    runs.append(run([call, "read_session", what], env))
                loads.append(os.getloadavg()[0])
            rows = [(f"ref: cat session ({size / 1e6:.0f} MB)", cat), ("read_session", ours)]
            if args.base:
                rows.append(("read_session (--base)", base))
            cat_wall = statistics.median(r[0] for r in cat)
            for name, runs in rows:
                wall = statistics.median(r[0] for r in runs)
                cpu, user, system = (statistics.median(r[k] for r in runs) for k in (1, 2, 3))
                peak = max(r[4] for r in runs)
                ratio = "-" if runs is cat else f"{wall / cat_wall:.2f}×"
                print(f"| {agent} | {name} | {wall:.3f} | {cpu:.3f} | {user:.3f} | {system:.3f} | "
                      f"{size / 1e6 / wall:.0f} | {peak:.1f} | {ratio} |")
        where = "in a session of their own" if args.load_apart else "of this script"
        made = f", {args.load} busy loops {where} among it" if args.load else ""
        print(f"\nload average (1 minute) from {min(loads):.1f} to {max(loads):.1f} over the rounds{made}")


if __name__ == "__main__":
    main()
