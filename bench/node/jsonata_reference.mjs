// The JSONata benchmark cases (bench/jsonata/cases.json) on the reference
// JavaScript implementation, for the side-by-side comparison of make bench.
//
//   node jsonata_reference.mjs CASES_JSON DATASETS_DIR [SECONDS_PER_CASE]
//
// Each expression is compiled once and evaluated against its dataset until
// SECONDS_PER_CASE (default 1) have passed, after a warm-up; the output is one
// JSON object on standard output: {"<case>": nanoseconds per evaluation, ...}.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import jsonata from 'jsonata';

const [casesFile, datasetsDir, secondsArg] = process.argv.slice(2);
if (!casesFile || !datasetsDir) {
  console.error('usage: node jsonata_reference.mjs CASES_JSON DATASETS_DIR [SECONDS_PER_CASE]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 1);
const cases = JSON.parse(readFileSync(casesFile, 'utf8'));

async function measure(expr, doc, budgetNs) {
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  // Batches of evaluations between clock reads keep the clock out of the figure.
  let batch = 1;
  while (elapsed < budgetNs) {
    for (let i = 0; i < batch; ++i) await expr.evaluate(doc);
    iterations += batch;
    elapsed = process.hrtime.bigint() - start;
    if (batch < 1024) batch *= 2;
  }
  return Number(elapsed) / iterations;
}

const out = {};
for (const c of cases) {
  const doc = JSON.parse(readFileSync(join(datasetsDir, `${c.dataset}.json`), 'utf8'));
  const expr = jsonata(c.expr);
  await measure(expr, doc, BigInt(Math.round(seconds * 0.2e9)));  // warm-up: let the JIT settle
  out[c.name] = await measure(expr, doc, BigInt(Math.round(seconds * 1e9)));
}
process.stdout.write(JSON.stringify(out) + '\n');
