// Node's floor for reading a meeting: each file of the meeting's folder read
// and parsed with JSON.parse, then the answer of "library.get", parsed from
// its file beforehand, printed with JSON.stringify. Prints the median
// processor time of one such round, in seconds.
// Usage: node read-floor.mjs <meeting folder> <answer file> <rounds>
import fs from 'node:fs';
import path from 'node:path';

const [folder, answerFile, roundsText] = process.argv.slice(2);
const answer = JSON.parse(fs.readFileSync(answerFile, 'utf8'));
const files = fs.readdirSync(folder, { withFileTypes: true })
  .filter((entry) => entry.isFile())
  .map((entry) => path.join(folder, entry.name));
const times = [];
let kept = 0;
for (let round = 0; round < Number(roundsText); round++) {
  const started = process.cpuUsage();
  for (const file of files) kept += Object.keys(JSON.parse(fs.readFileSync(file, 'utf8'))).length;
  kept += JSON.stringify(answer).length;
  const used = process.cpuUsage(started);
  times.push((used.user + used.system) / 1e6);
}
times.sort((a, b) => a - b);
if (kept === 0) process.exit(1);
console.log(times[Math.floor(times.length / 2)].toFixed(6));
