// Token counts of the npm package's own encoder, for the tokenizer test: reads a
// JSON array of texts from the file named by the first argument and prints the
// JSON array of their o200k_base counts as ordinary text.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.TM_WEB_MODULES + "/");
const { get_encoding } = require("tiktoken");
const texts = JSON.parse(readFileSync(process.argv[2], "utf8"));
const enc = get_encoding("o200k_base");
process.stdout.write(JSON.stringify(texts.map((t) => enc.encode_ordinary(t).length)));
enc.free();
