// Runs bench_jsvalue and node's JSON.parse / JSON.stringify on the very same
// generated document, and prints both throughputs and their ratio; it also
// checks that JSValue's compact and pretty texts equal node's byte for byte.
// Machines are shared and noisy, so the two sides take turns in rounds, each
// ratio is taken within one round, and the medians over the rounds are shown.
// Usage: node bench/CoreJS/compare-node.mjs <path to bench_jsvalue> [rounds]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
if (!binary) {
  console.error('usage: node compare-node.mjs <bench_jsvalue> [rounds]');
  process.exit(64);
}

const operations = ['Parse', 'Compact', 'Pretty'];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const folder = mkdtempSync(join(tmpdir(), 'jsvalue-bench-'));
const documentPath = join(folder, 'transcript.json');
const printedPrefix = join(folder, 'printed');

// Every native benchmark, the better of two repetitions (the first may pay
// for fresh memory that node's warmed-up heap already holds): MB/s of the
// compact text.
function nativeRound(first) {
  const env = { ...process.env };
  if (first) {
    env.ORVANE_BENCH_DOCUMENT_OUT = documentPath;
    env.ORVANE_BENCH_PRINTED_OUT = printedPrefix;
  }
  const run = spawnSync(binary, ['--benchmark_format=json', '--benchmark_repetitions=2'], { env, maxBuffer: 64 << 20 });
  if (run.status !== 0) {
    process.stderr.write(run.stderr);
    throw new Error(`${binary} exited with ${run.status}`);
  }
  const rates = {};
  for (const entry of JSON.parse(run.stdout.toString('utf8')).benchmarks) {
    if (entry.run_type !== 'iteration') continue;
    const name = entry.run_name.replace(/^BM_/, '').replace(/\/.*$/, '');
    rates[name] = Math.max(rates[name] ?? 0, entry.bytes_per_second / 1e6);
  }
  return rates;
}

try {
  const native = Object.fromEntries(operations.map((name) => [name, []]));
  const engine = Object.fromEntries(operations.map((name) => [name, []]));
  const ratio = Object.fromEntries(operations.map((name) => [name, []]));
  let text;
  let bytes;
  let value;
  let same;
  let sink = 0;
  for (let round = 0; round < rounds; round++) {
    const ours = nativeRound(round === 0);
    if (round === 0) {
      text = readFileSync(documentPath, 'utf8');
      bytes = Buffer.byteLength(text, 'utf8');
      value = JSON.parse(text);
      if (JSON.stringify(value) !== text) throw new Error('node does not print the document back unchanged');
      same = {
        Compact: readFileSync(`${printedPrefix}.compact.json`).equals(Buffer.from(JSON.stringify(value), 'utf8')),
        Pretty: readFileSync(`${printedPrefix}.pretty.json`).equals(Buffer.from(JSON.stringify(value, null, 2), 'utf8')),
      };
    }
    const work = {
      Parse: () => { sink += JSON.parse(text) === null ? 1 : 0; },
      Compact: () => { sink += JSON.stringify(value).length; },
      Pretty: () => { sink += JSON.stringify(value, null, 2).length; },
    };
    for (const name of operations) {
      if (round === 0) work[name](); // warm-up
      let theirs = 0;
      for (let repetition = 0; repetition < 2; repetition++) {
        const start = process.hrtime.bigint();
        work[name]();
        theirs = Math.max(theirs, bytes / (Number(process.hrtime.bigint() - start) / 1e9) / 1e6);
      }
      native[name].push(ours[name]);
      engine[name].push(theirs);
      ratio[name].push(ours[name] / theirs);
    }
  }

  console.log(`document: ${(bytes / 1e6).toFixed(1)} MB, ${rounds} rounds, MB/s of the compact text (better of two runs), medians`);
  console.log(`node ${process.version} (sink ${sink % 10})`);
  console.log('operation  JSValue MB/s  node MB/s  ratio (JSValue / node)  output');
  for (const name of operations) {
    const output = name in same ? (same[name] ? 'same as node' : 'DIFFERS from node') : '';
    console.log(`${name.padEnd(9)}  ${median(native[name]).toFixed(1).padStart(12)}  ${median(engine[name]).toFixed(1).padStart(9)}  ${median(ratio[name]).toFixed(2).padStart(6)}  ${output}`);
  }
  if (!same.Compact || !same.Pretty) process.exitCode = 1;
} finally {
  rmSync(folder, { recursive: true, force: true });
}
