// Runs bench_jsvalue and then node's JSON.parse / JSON.stringify on the very
// same generated document, and prints both throughputs and their ratio.
// Usage: node bench/CoreJS/compare-node.mjs <path to bench_jsvalue> [repetitions]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.argv[2];
const repetitions = Number(process.argv[3] ?? 5);
if (!binary) {
  console.error('usage: node compare-node.mjs <bench_jsvalue> [repetitions]');
  process.exit(64);
}

const folder = mkdtempSync(join(tmpdir(), 'jsvalue-bench-'));
const documentPath = join(folder, 'transcript.json');
try {
  const run = spawnSync(binary, [
    '--benchmark_format=json',
    `--benchmark_repetitions=${repetitions}`,
    '--benchmark_report_aggregates_only=true',
  ], { env: { ...process.env, ORVANE_BENCH_DOCUMENT_OUT: documentPath }, maxBuffer: 64 << 20 });
  if (run.status !== 0) {
    process.stderr.write(run.stderr);
    throw new Error(`${binary} exited with ${run.status}`);
  }
  const report = JSON.parse(run.stdout.toString('utf8'));
  const native = {};
  for (const entry of report.benchmarks) {
    if (entry.aggregate_name !== 'median') continue;
    const name = entry.run_name.replace(/^BM_/, '').replace(/\/.*$/, '');
    native[name] = entry.bytes_per_second / 1e6;
  }

  const text = readFileSync(documentPath, 'utf8');
  const bytes = Buffer.byteLength(text, 'utf8');
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const measure = (work) => {
    work(); // warm-up
    const rates = [];
    for (let i = 0; i < repetitions; i++) {
      const start = process.hrtime.bigint();
      work();
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      rates.push(bytes / seconds / 1e6);
    }
    return median(rates);
  };
  let value = JSON.parse(text);
  let sink = 0;
  const engine = {
    Parse: measure(() => { sink += JSON.parse(text) === null ? 1 : 0; }),
    Compact: measure(() => { sink += JSON.stringify(value).length; }),
    Pretty: measure(() => { sink += JSON.stringify(value, null, 2).length; }),
  };
  if (JSON.stringify(value) !== text) throw new Error('node does not print the document back unchanged');
  value = null;

  console.log(`document: ${(bytes / 1e6).toFixed(1)} MB, median of ${repetitions} runs, MB/s of the compact text`);
  console.log(`node ${process.version} (sink ${sink % 10})`);
  console.log('operation  JSValue MB/s  node MB/s  ratio (JSValue / node)');
  for (const name of ['Parse', 'Compact', 'Pretty']) {
    const ours = native[name];
    const theirs = engine[name];
    console.log(`${name.padEnd(9)}  ${ours.toFixed(1).padStart(12)}  ${theirs.toFixed(1).padStart(9)}  ${(ours / theirs).toFixed(2).padStart(6)}`);
  }
} finally {
  rmSync(folder, { recursive: true, force: true });
}
