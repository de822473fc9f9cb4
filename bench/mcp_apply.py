#!/usr/bin/env python3
"""One MCP change as the interface makes it: a preview, then the apply with the
stamps it returned, both through one `tallowmere-call --lines` process (the
preview's ticket lives in the process). Prints the apply's reply line.

    bench/mcp_apply.py CALL 'PREVIEW-ARGS-JSON'
"""
import json
import subprocess
import sys


def main():
    call, preview = sys.argv[1], json.loads(sys.argv[2])
    p = subprocess.Popen([call, "--lines"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    p.stdin.write("tools_apply_mcp " + json.dumps(preview) + "\n")
    p.stdin.flush()
    first = json.loads(p.stdout.readline())
    if not first.get("ok"):
        sys.stdout.write(json.dumps(first) + "\n")
        p.stdin.close()
        return p.wait() or 1
    apply = dict(preview, dryRun=False, stamps=first["value"]["stamps"])
    p.stdin.write("tools_apply_mcp " + json.dumps(apply) + "\n")
    p.stdin.close()
    line = p.stdout.readline()
    sys.stdout.write(line)
    p.wait()
    reply = json.loads(line)
    return 0 if reply.get("ok") and reply["value"].get("failed") is None else 1


if __name__ == "__main__":
    sys.exit(main())
