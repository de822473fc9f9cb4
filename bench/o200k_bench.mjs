// o200k_base counting, ours against the npm package's WASM encoder, side by
// side in one run (nothing asserted):
//   - mixed text (prose, code, JSON, CJK, emoji): both encoders, CPU time;
//   - runs of one letter, of spaces and of base64 at 1 MiB and 4 MiB: ours only
//     (the package's encoder is quadratic on one long piece), with the 4:1 ratio.
//
//     node bench/o200k_bench.mjs [BUILD_DIR]     (default build/)
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
const require = createRequire(path.join(root, "web", "node_modules") + "/");
const { get_encoding } = require("tiktoken");

function lcg(seed) {
  let x = seed >>> 0;
  return () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 8;
}

function mixed(bytes) {
  const parts = [
    "The reviewer reads every tool call and its result before judging the task. ",
    "fn main() {\n    let v: Vec<u32> = (0..10).map(|x| x * 2).collect();\n}\n",
    '{"id": 12, "name": "tool_use", "input": {"path": "/src/main.rs", "limit": 200}}\n',
    "会话记录中的每条消息都被计入令牌。これはテストです。",
    "Done ✅ 🚀 — shipped, it's fine; they'll see. 1234567 3.14159\n",
  ];
  const next = lcg(7);
  const chunks = [];
  let size = 0;
  while (size < bytes) {
    const p = parts[next() % parts.length];
    chunks.push(p);
    size += Buffer.byteLength(p);
  }
  return chunks.join("");
}

function base64(bytes) {
  const a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const next = lcg(11);
  const out = new Array(bytes);
  for (let i = 0; i < bytes; i++) out[i] = a[next() % 64];
  return out.join("");
}

const MiB = 1 << 20;
const texts = {
  "mixed-4MiB": mixed(4 * MiB),
  "letter-1MiB": "a".repeat(MiB),
  "letter-4MiB": "a".repeat(4 * MiB),
  "spaces-1MiB": " ".repeat(MiB) + "x",
  "spaces-4MiB": " ".repeat(4 * MiB) + "x",
  "base64-1MiB": base64(MiB),
  "base64-4MiB": base64(4 * MiB),
};

const dir = mkdtempSync(path.join(tmpdir(), "tm-o200k-bench-"));
try {
  const files = Object.entries(texts).map(([name, text]) => {
    const f = path.join(dir, name + ".txt");
    writeFileSync(f, text);
    return f;
  });
  const ours = {};
  const out = execFileSync(path.join(build, "tm-o200k-bench"), files, { encoding: "utf8", maxBuffer: 1 << 24 });
  for (const line of out.trim().split("\n")) {
    const r = JSON.parse(line);
    ours[path.basename(r.file, ".txt")] = r;
  }
  const enc = get_encoding("o200k_base");
  const ref = {};
  for (const name of ["mixed-4MiB"]) {
    const runs = [];
    let tokens = 0;
    for (let k = 0; k < 5; k++) {
      const t0 = process.cpuUsage();
      tokens = enc.encode_ordinary(texts[name]).length;
      const d = process.cpuUsage(t0);
      runs.push((d.user + d.system) / 1e6);
    }
    runs.sort((a, b) => a - b);
    ref[name] = { tokens, seconds: runs[2] };
  }
  enc.free();
  const rows = [];
  for (const name of Object.keys(texts)) {
    const o = ours[name];
    const r = ref[name];
    rows.push({
      text: name,
      tokens: o.tokens,
      ours_s: o.seconds,
      wasm_s: r ? r.seconds : null,
      wasm_over_ours: r ? +(r.seconds / o.seconds).toFixed(2) : null,
      same_count: r ? r.tokens === o.tokens : null,
    });
  }
  for (const kind of ["letter", "spaces", "base64"]) {
    rows.push({ text: `${kind} 4MiB/1MiB`, ratio: +(ours[kind + "-4MiB"].seconds / ours[kind + "-1MiB"].seconds).toFixed(2) });
  }
  console.table(rows);
  console.log(JSON.stringify(rows));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
