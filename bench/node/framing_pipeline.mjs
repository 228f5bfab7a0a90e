// The job of one QueryData call done in Node.js, for the side-by-side
// comparison of make bench: fetch a JSON array of objects over HTTP, parse it,
// build one column per member (types inferred from the first non-null value,
// nested values as JSON text, member names in ascending order) and encode the
// table as an Arrow IPC file with apache-arrow.
//
//   node framing_pipeline.mjs URL TOKEN [SECONDS]
//
// It runs the pipeline until SECONDS (default 3) have passed, after a warm-up,
// and prints {"ns_per_call": ..., "calls": ..., "arrow_bytes": ...}.
import { Bool, Float64, Table, Utf8, tableToIPC, vectorFromArray } from 'apache-arrow';

const [url, token, secondsArg] = process.argv.slice(2);
if (!url || !token) {
  console.error('usage: node framing_pipeline.mjs URL TOKEN [SECONDS]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 3);

function columns(rows) {
  const names = new Set();
  for (const row of rows) {
    if (row !== null && typeof row === 'object' && !Array.isArray(row)) {
      for (const k of Object.keys(row)) names.add(k);
    }
  }
  const out = {};
  for (const name of [...names].sort()) {
    const values = rows.map((r) => (r !== null && typeof r === 'object' ? r[name] : undefined));
    const first = values.find((v) => v !== null && v !== undefined);
    if (typeof first === 'number') {
      out[name] = vectorFromArray(values.map((v) => (typeof v === 'number' ? v : null)), new Float64());
    } else if (typeof first === 'boolean') {
      out[name] = vectorFromArray(values.map((v) => (typeof v === 'boolean' ? v : null)), new Bool());
    } else if (first !== null && typeof first === 'object') {
      out[name] = vectorFromArray(values.map((v) => JSON.stringify(v ?? null)), new Utf8());
    } else {
      out[name] = vectorFromArray(values.map((v) => (typeof v === 'string' ? v : null)), new Utf8());
    }
  }
  return new Table(out);
}

async function once() {
  const res = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
  if (res.status !== 200) throw new Error(`GET ${url}: ${res.status}`);
  const rows = JSON.parse(await res.text());
  return tableToIPC(columns(rows), 'file');
}

let bytes = (await once()).byteLength;  // warm-up
await once();
let calls = 0;
const start = process.hrtime.bigint();
let elapsed = 0n;
while (elapsed < BigInt(Math.round(seconds * 1e9)) || calls < 3) {
  bytes = (await once()).byteLength;
  ++calls;
  elapsed = process.hrtime.bigint() - start;
}
process.stdout.write(JSON.stringify({ ns_per_call: Number(elapsed) / calls, calls, arrow_bytes: bytes }) + '\n');
