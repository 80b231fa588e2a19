// Writes number-texts.inc: random doubles (as their bit patterns) with the
// text node's Number.prototype.toString gives each, for JSNumberTests. Run
// once with node and check the result in; the seed keeps it reproducible.
// Usage: node tests/CoreJS/make-number-texts.mjs > tests/CoreJS/data/number-texts.inc
const count = 3000;
let state = 0x9E3779B97F4A7C15n;
const mask = (1n << 64n) - 1n;
function next() {
  // xorshift64*
  state ^= state >> 12n;
  state ^= (state << 25n) & mask;
  state ^= state >> 27n;
  return (state * 0x2545F4914F6CDD1Dn) & mask;
}
const buffer = new DataView(new ArrayBuffer(8));
const fromBits = (bits) => { buffer.setBigUint64(0, bits); return buffer.getFloat64(0); };
const bitsOf = (value) => { buffer.setFloat64(0, value); return buffer.getBigUint64(0); };
const unit = () => Number(next() >> 11n) / 2 ** 53;

const lines = [];
for (let i = 0; lines.length < count; i++) {
  let value;
  switch (i % 6) {
    case 0: value = fromBits(next()); break;                                    // any bit pattern
    case 1: value = unit() * 10 ** (Math.floor(unit() * 640) - 330); break;     // any magnitude
    case 2: value = Math.round(unit() * 1e7) / 1000; break;                     // short decimals
    case 3: value = Math.floor(unit() * 2 ** 53) * 2 ** Math.floor(unit() * 40); break; // large integers
    case 4: value = unit() * 10 ** (Math.floor(unit() * 4) + 19); break;        // around 1e21
    default: value = unit() * 10 ** -(Math.floor(unit() * 4) + 5); break;     // around 1e-7
  }
  if (next() & 1n) value = -value;
  if (!Number.isFinite(value)) continue;
  lines.push(`{0x${bitsOf(value).toString(16).padStart(16, '0')}ULL, "${String(value)}"},`);
}
console.log(`// Made by make-number-texts.mjs with node ${process.version}; do not edit.`);
console.log(lines.join('\n'));
