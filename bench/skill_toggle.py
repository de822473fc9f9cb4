#!/usr/bin/env python3
"""Times a Skill toggle's preview and apply over a large body beside sha256sum.

    bench/skill_toggle.py [--mb 200] [--repeat 5] [--binary build/tallowmere-call]

A temporary home gets one Skill in ~/.agents/skills whose body holds --mb MiB
in 10 MiB files. One `tallowmere-call --lines` process then switches the Skill
on and off in ~/.claude/skills --repeat times: each dry run fingerprints the
whole body, and so does each apply (which plans again and must arrive at the
same digest). Every call is timed from its line written to its reply read, in
a process whose files are warm; the reference is sha256sum over the same
files, run --repeat times in the same moment. Medians are printed, with the
CPU time of the tallowmere-call process and the load average. Nothing is
asserted; the figures are for reading. The home is removed afterwards.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "tallowmere-call"))
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="skill-toggle-")
    try:
        home = os.path.join(root, "home")
        body = os.path.join(home, ".agents", "skills", "big")
        store = os.path.join(home, ".claude", "skills")
        os.makedirs(body)
        os.makedirs(store)
        with open(os.path.join(body, "SKILL.md"), "w") as f:
            f.write("---\nname: big\n---\n")
        files = [os.path.join(body, "SKILL.md")]
        chunk = os.urandom(1 << 20)
        left = args.mb
        i = 0
        while left > 0:
            n = min(10, left)
            p = os.path.join(body, "part-%03d.bin" % i)
            with open(p, "wb") as f:
                for _ in range(n):
                    f.write(chunk)
            files.append(p)
            left -= n
            i += 1

        ref = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            subprocess.run(["sha256sum"] + files, stdout=subprocess.DEVNULL, check=True)
            ref.append(time.perf_counter() - t0)

        env = {k: v for k, v in os.environ.items()
               if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT",
                            "OTEL_LOG_RAW_API_BODIES", "XDG_DATA_HOME")}
        env.update(HOME=home, TALLOWMERE_TEST_HOME=home, TALLOWMERE_DATA_DIR=os.path.join(root, "data"))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        proc = subprocess.Popen([args.binary, "--lines"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=env, text=True)

        def call(args_):
            t0 = time.perf_counter()
            proc.stdin.write("tools_toggle_skill " + json.dumps(args_) + "\n")
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())
            took = time.perf_counter() - t0
            if not reply["ok"]:
                raise SystemExit("tools_toggle_skill failed: " + reply["error"])
            return reply["value"], took

        times = {"preview on": [], "apply on": [], "preview off": [], "apply off": []}
        for _ in range(args.repeat):
            for on in (True, False):
                a = {"name": "big", "store": store, "body": body, "on": on, "dryRun": True}
                plan, took = call(a)
                times["preview " + ("on" if on else "off")].append(took)
                a.update(dryRun=False, ticket=plan["ticket"])
                _, took = call(a)
                times["apply " + ("on" if on else "off")].append(took)
        proc.stdin.close()
        proc.wait()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

        print("Skill toggle over a %d MiB body (%d files), median of %d, load %s"
              % (args.mb, len(files), args.repeat, " ".join("%.1f" % x for x in os.getloadavg())))
        print("  %-32s %8.3f s" % ("ref: sha256sum of the body", statistics.median(ref)))
        for k, v in times.items():
            print("  %-32s %8.3f s  (%.1fx sha256sum)" % ("tools_toggle_skill " + k, statistics.median(v),
                                                      statistics.median(v) / statistics.median(ref)))
        print("  tallowmere-call CPU time for %d calls: %.2f s" % (4 * args.repeat, cpu))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
