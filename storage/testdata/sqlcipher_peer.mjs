// An independent SQLCipher 4 client for the store's tests.
//   node sqlcipher_peer.mjs <modules dir> <database> <raw key hex> query <sql>
//   node sqlcipher_peer.mjs <modules dir> <database> <raw key hex> exec <sql>
// query prints the rows as JSON (blobs as arrays of bytes, integers as text).
import { createRequire } from 'node:module';

const [modules, database, keyHex, mode, sql] = process.argv.slice(2);
const require = createRequire(modules.endsWith('/') ? modules : modules + '/');
const loaded = require('@signalapp/sqlcipher');
const Database = loaded.default ?? loaded;

const db = new Database(database);
db.pragma(`key = "x'${keyHex}'"`);
if (mode === 'query') {
  const rows = db.prepare(sql).all().map((row) => {
    const out = {};
    for (const [name, value] of Object.entries(row)) {
      if (value instanceof Uint8Array) out[name] = Array.from(value);
      else if (typeof value === 'bigint' || Number.isInteger(value)) out[name] = String(value);
      else out[name] = value;
    }
    return out;
  });
  process.stdout.write(JSON.stringify(rows));
} else if (mode === 'exec') {
  db.exec(sql);
} else {
  throw new Error(`unknown mode ${mode}`);
}
db.close();
