// Writes parse-cases.inc: JSON texts with what node's JSON.parse makes of
// them, printed back with JSON.stringify (compact and with two spaces), for
// JSValueTests; and long-number-cases.inc: numbers of millions of digits,
// described by their pieces, with node's print of each and whether it is
// -0. Run once with node and check the results in.
// Usage: node tests/CoreJS/make-parse-cases.mjs tests/CoreJS/data
//
// The core refuses some texts JSON.parse accepts, on purpose: an escape of
// a lone surrogate, which no UTF-8 text can hold, and nesting past 64
// levels. Those are marked; the table leaves out the other known
// differences (a leading byte-order mark, which the core skips, bytes that
// are not UTF-8, which node would replace, keys that are array indices,
// which JavaScript moves first, and canonically equivalent keys, which the
// core takes as one).
import { writeFileSync } from 'node:fs';

const nested = (depth, open, close, inner = '') => open.repeat(depth) + inner + close.repeat(depth);
const members = (depth, inner) => '{"a":'.repeat(depth) + inner + '}'.repeat(depth);

const cases = [
  // Escapes.
  '"\\u0041\\n\\t\\/\\\\\\"\\b\\f\\r"',
  '"\\u00e9\\u00E9 caf\u00e9"',
  '"\\u0000\\u001f\\u007f\\u0080\\u07ff\\u0800\\uffff"',
  '"\\u2028\\u2029 \u2028"',
  '"tab\there"', '"\\x41"', '"\\u12"', '"\\u12G4"', '"\\\'"', '"\\a"', '"unterminated', '"\\',
  // Surrogate pairs, escaped and as UTF-8.
  '"\\ud83d\\ude00"', '"\\uD834\\uDD1E"', '"\\udbff\\udfff"', '"\u{1F600}\u{10FFFF}"', '"a\\ud83d\\ude00b"',
  // Lone surrogates: refused here.
  '"\\ud800"', '"\\udc00"', '"\\ud800x"', '"\\ud800\\u0041"', '"\\udc00\\ud800"', '"\\ud83d\\ud83d\\ude00"',
  '["\\udfff"]', '{"\\ud800":1}',
  // Numbers.
  '1e21', '1e20', '123456789012345680000', '1e-7', '1e-6', '0.000001', '-0', '-0.0', '-0e5', '0e0', '-1e-400',
  '5e-324', '4.9e-324', '2e-324', '3e-324', '2.4703282292062328e-324', '1.7976931348623157e308',
  '1.7976931348623158e308', '1.7976931348623159e308', '1e400', '-1e400', '12345678901234567890',
  '9007199254740993', '-9007199254740993', '9007199254740992.5', '18446744073709551616', '0.1', '0.30000000000000004',
  '100', '1E2', '1e+2', '1.50e-3', '123.456e-2', '1e308', '0.000001234', '1.5e-7', '-1.5e21', '1234567.125',
  '0.1e1', '1000000000000000128', '1e1000000000',
  '01', '-01', '+1', '.5', '1.', '1.e5', '1e', '1e+', '-', '--1', '0x10', 'NaN', 'Infinity', '-Infinity', '1_000',
  // Literals and structure.
  'true', 'false', 'null', 'tru', 'nul', 'truex', 'True', '[true,false,null]', '[]', '{}', '[[]]', '[{}]',
  ' \t\n\r[ 1 ,\t2 ]\r\n ', '[1,]', '{"a":1,}', '[,1]', '{,}', '[1 2]', '{"a" 1}', '{"a":}', '{1:2}', "{'a':1}",
  '', ' ', '[', ']', '{', '}', '"a" "b"', '[1]x', '{"a":1}}',
  // Keys: duplicates keep their first place and take the last value.
  '{"a":1,"b":2,"a":3}', '{"a":{"x":1},"b":null,"a":[2]}', '{"\\u0061":1,"a":2}', '{"a":1,"a":2,"a":3}',
  '{"":0,"":1}', '{"k\\"ey":1,"k\\\\ey":2}', '{"__proto__":1}', '{"__proto__":{"x":1}}', '{"constructor":1}',
  '[{"id":"s1","text":"a"},{"id":"s2","text":"b"},{"text":"c","id":"s3"},{"id":"s4"}]',
  '{"long key that needs more than sixteen bytes":1,"long key that needs more than sixteen bytes":2}',
  '{"a\\nb":1,"\\t":2}',
  // Nesting up to the limit, and past it (refused here).
  nested(64, '[', ']'), nested(63, '[', ']', '1'), members(63, '{}'), members(63, '"s"'),
  nested(65, '[', ']'), nested(64, '[', ']', '1'), members(64, '{}'), members(64, '1'),
];

// Every run of whitespace up to 40 bytes, before a value and before a key:
// the skip goes sixteen bytes at a time, and a run that ends on or just past
// a block's last byte must leave the next token whole.
for (const space of [' ', '\n', '\t', '\r']) {
  for (let length = 0; length <= 40; ++length) {
    const run = space.repeat(length);
    cases.push(`[${run}12345, 6]`, `{${run}"key":1, ${run}"k":2}`);
  }
}
for (let length = 0; length <= 40; ++length) cases.push(`[\n${' '.repeat(length)}"v",\n${' '.repeat(length)}{"k": 7}]`);

// Values nested inside more than 63 containers, or texts holding a lone
// surrogate, as keys or values.
const height = (value) => {
  if (value === null || typeof value !== 'object') return 1;
  const children = Array.isArray(value) ? value : Object.values(value);
  return 1 + children.reduce((most, child) => Math.max(most, height(child)), 0);
};
const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const holdsLone = (value) => {
  if (typeof value === 'string') return lone.test(value);
  if (value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) return value.some(holdsLone);
  return Object.entries(value).some(([key, member]) => lone.test(key) || holdsLone(member));
};

const literal = (text) => {
  let out = '"';
  for (const byte of Buffer.from(text, 'utf8')) {
    if (byte === 0x22) out += '\\"';
    else if (byte === 0x5c) out += '\\\\';
    else if (byte >= 0x20 && byte < 0x7f && byte !== 0x3f) out += String.fromCharCode(byte);
    else out += '\\' + byte.toString(8).padStart(3, '0');
  }
  return out + '"';
};

const folder = process.argv[2];
if (!folder) throw new Error('usage: node make-parse-cases.mjs FOLDER');
const made = `// Made by make-parse-cases.mjs with node ${process.version}; do not edit.`;

const lines = [made, '// {input, JSON.stringify(JSON.parse(input)), the same with two spaces, node accepts, refused here}'];
for (const text of cases) {
  let compact = '', pretty = '', accepted = true, refusedHere = false;
  try {
    const value = JSON.parse(text);
    compact = JSON.stringify(value);
    pretty = JSON.stringify(value, null, 2);
    refusedHere = holdsLone(value) || height(value) > 64;
  } catch {
    accepted = false;
  }
  lines.push(`{${literal(text)}, ${literal(compact)}, ${literal(pretty)}, ${accepted}, ${refusedHere}},`);
}
writeFileSync(`${folder}/parse-cases.inc`, lines.join('\n') + '\n');

// Numbers whose digits or exponent run to millions: head, then fill repeated
// count times, then middle, then fill2 repeated count2 times, then tail. The
// value is what the digits and the exponent make together, wherever a
// capped count of either would put it.
const L = 10000000;
const H = 8000000;
const longNumbers = [
  ['1', '0', L, 'e-99999999'], ['-1', '0', L, 'e-99999999'], ['1', '0', L, 'e-9999990'], ['1', '0', L, 'e-10000000'],
  ['1', '0', L, 'e-10000308'], ['1', '0', L, 'e-10000323'], ['1', '0', L, 'e-10000324'], ['-1', '0', L, 'e-10000324'],
  ['1', '0', L, 'e-9999692'], ['1', '0', L, 'e-9999691'], ['1', '0', L, ''], ['-1', '0', L, 'e+99999999'],
  ['1', '0', L, 'e99999999999999999999'], ['1', '0', L, 'e-99999999999999999999'], ['-1', '0', L, 'e-99999999999999999999'],
  ['1.', '0', L, '1e-99999999'], ['123.', '4', L, 'e-99999999'], ['9', '9', L, 'e-10000001'],
  ['0.', '0', L, '1e9999999'], ['0.', '0', L, '1e10000309'], ['0.', '0', L, '1e10000310'], ['0.', '0', L, '1e99999999'],
  ['0.', '0', L, '1'], ['0.', '0', L, '1e-99999999'], ['-0.', '0', L, '1e-99999999'], ['0.', '0', L, 'e99999999'],
  ['-0.', '0', L, 'e99999999'], ['-0.', '0', L, '1e99999999'],
  ['1e-', '0', L, '1'], ['1e', '0', L, '308'], ['1e', '0', L, '309'], ['1e', '9', L, ''], ['1e-', '9', L, ''],
  ['-1e-', '9', L, ''], ['0e', '9', L, ''], ['1e+', '0', L, '1'],
  ['1', '9', H, 'e-', '0', H, '7999990'], ['1', '0', H, 'e-', '9', H, ''], ['1', '0', H, 'e+', '9', H, ''],
  ['1', '0', H, 'e-', '0', H, '8000001'], ['0.', '0', H, '5e', '0', H, '8000001'], ['', '9', H, '.', '9', H, ''],
  ['0.', '0', H, '1e-', '9', H, ''], ['-', '7', H, '.', '0', H, 'e-7999700'],
];
const longLines = [made, '// {head, fill, count, middle, fill2, count2, tail, JSON.stringify(JSON.parse(text)), is -0}'];
for (const [head, fill, count, middle = '', fill2 = '0', count2 = 0, tail = ''] of longNumbers) {
  const value = JSON.parse(head + fill.repeat(count) + middle + fill2.repeat(count2) + tail);
  const fields = [literal(head), `'${fill}'`, count, literal(middle), `'${fill2}'`, count2, literal(tail)];
  longLines.push(`{${fields.join(', ')}, ${literal(JSON.stringify(value))}, ${Object.is(value, -0)}},`);
}
writeFileSync(`${folder}/long-number-cases.inc`, longLines.join('\n') + '\n');
