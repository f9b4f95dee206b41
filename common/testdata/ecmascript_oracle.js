'use strict';
// The script engine's own answers for a table the test generated: String(x)
// of doubles given by their bits, String.prototype.trim and ToBoolean.
const fs = require('fs');
const table = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const numbers = table.numbers.map((bits) => {
  const buffer = Buffer.from(bits, 'hex');
  return String(buffer.readDoubleBE(0));
});
const trimmed = table.trim.map((text) => text.trim());
const truthy = table.truthy.map((text) => Boolean(JSON.parse(text)));
process.stdout.write(JSON.stringify({numbers, trimmed, truthy}));
