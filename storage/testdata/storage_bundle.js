'use strict';
// Drives "StorageCxx" the way the application's bundle does and hands what it
// saw to Report.done; the test compares it. STORAGE_BUNDLE_ATTACH names a file
// the SQL store must never create.
const {NativeModules, TurboModuleRegistry} = require('react-native');
const storage = TurboModuleRegistry.getEnforcing('StorageCxx');
const {Report} = NativeModules;

const settle = (promise) => promise.then((value) => ({value}), (error) => ({code: error.code, message: error.message}));
const sql = async (command) => JSON.parse(await storage.command(JSON.stringify(command)));
const execute = (text, params) => sql({kind: 'execute', statement: params ? {sql: text, params} : {sql: text}});
const query = (text) => sql({kind: 'query', statement: {sql: text}});

// Watch deliveries arrive as callbacks; each waiter wants the nth one.
function watcher() {
  const deliveries = [];
  const waiters = [];
  return {
    deliveries,
    deliver(text) {
      deliveries.push(JSON.parse(text));
      for (const waiter of waiters.splice(0)) waiter();
    },
    async until(count) {
      while (deliveries.length < count) await new Promise((resolve) => waiters.push(resolve));
    },
  };
}

(async () => {
  const out = {keyValue: {}, sql: {}, watch: {}, refused: {}};

  // Key-value items, with a key and a value that need escaping on the way through.
  const kv = out.keyValue;
  const oddKey = 'quote " back \\ snow \u2603';
  kv.set = await settle(storage.setItem('first', 'one'));
  await storage.setItem(oddKey, 'line\nbreak "\u00e9"');
  await storage.multiSet([['a', '1'], ['b', '2']]);
  kv.get = await storage.getItem('first');
  kv.odd = await storage.getItem(oddKey);
  kv.missing = await storage.getItem('never set');
  kv.keys = await storage.getAllKeys();
  kv.multiGet = await storage.multiGet(['a', 'never set', 'b']);
  kv.remove = await settle(storage.removeItem('first'));
  await storage.multiRemove(['a', oddKey]);
  kv.afterRemove = await storage.getItem('first');
  kv.keysAfterRemove = await storage.getAllKeys();

  // SQL through the module's command method.
  const s = out.sql;
  s.create = await execute('CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)');
  s.insert = await execute('INSERT INTO notes(body) VALUES(?)', [{type: 'text', value: 'first note'}]);
  s.select = await query('SELECT id, body FROM notes ORDER BY id');

  // A watch: its first delivery, one after a write, none after unwatch.
  const w = watcher();
  const id = storage.watch(JSON.stringify({sql: 'SELECT count(*) AS n FROM notes'}), (text) => w.deliver(text));
  out.watch.accepted = typeof id === 'string' && id !== '0';
  await w.until(1);
  await execute('INSERT INTO notes(body) VALUES(?)', [{type: 'text', value: 'second note'}]);
  await w.until(2);
  storage.unwatch(id);
  await execute('INSERT INTO notes(body) VALUES(?)', [{type: 'text', value: 'unwatched'}]);
  await new Promise((resolve) => setTimeout(resolve, 100));
  out.watch.counts = w.deliveries.map((delivery) => delivery.data[0].n.value);
  out.watch.revisionsRise = w.deliveries.length === 2 && Number(w.deliveries[1].revision) > Number(w.deliveries[0].revision);

  // Refusals: each answers with its own code, none of them ends the bundle.
  const r = out.refused;
  r.malformed = JSON.parse(await storage.command('{"kind":"query"'));
  r.notACommand = JSON.parse(await storage.command('[]'));
  r.attach = await execute(`ATTACH '${process.env.STORAGE_BUNDLE_ATTACH}' AS other`);
  r.writeInQuery = await query("INSERT INTO notes(body) VALUES('sneaked')");
  const refusedWatch = watcher();
  r.watchId = storage.watch('{"sql":"  "}', (text) => refusedWatch.deliver(text));
  await refusedWatch.until(1);
  r.watch = refusedWatch.deliveries[0];
  r.kvMalformedPair = await settle(storage.multiSet([['only key']]));
  r.kvNonAscii = await settle(storage.mutate(['\u00e9'], []));

  // Arguments longer than one frame of the module host's channel: a value of
  // 17 MiB, and commands at the store's own bound of 16,777,216 bytes and
  // one byte past it.
  const large = out.large = {};
  const bigValue = 'v'.repeat(17 * 1024 * 1024);
  large.set = await settle(storage.setItem('big', bigValue));
  large.get = (await storage.getItem('big')) === bigValue;
  const selectText = (n) => JSON.stringify({kind: 'query', statement: {sql: 'SELECT ? AS v',
    params: [{type: 'text', value: 'x'.repeat(n)}]}});
  const fill = 16777216 - Buffer.byteLength(selectText(0));
  const atBound = JSON.parse(await storage.command(selectText(fill)));
  large.atBound = atBound.ok ? ['ok', atBound.value[0].v.value.length] : atBound;
  large.pastBound = JSON.parse(await storage.command(selectText(fill + 1)));

  // Argument errors throw at the call, before any promise exists, so a
  // try/catch around the call sees them; extra arguments are dropped.
  const attempt = (call) => {
    try {
      const result = call();
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
        result.catch(() => {});
        return {returned: 'a promise'};
      }
      return {returned: result === undefined ? 'undefined' : result};
    } catch (error) {
      return {thrown: error.message, isError: error instanceof Error};
    }
  };
  out.arguments = {
    getItemNone: attempt(() => storage.getItem()),
    getItemNumber: attempt(() => storage.getItem(5)),
    setItemOne: attempt(() => storage.setItem('k')),
    setItemBoolean: attempt(() => storage.setItem('k', true)),
    multiGetText: attempt(() => storage.multiGet('a')),
    multiSetObject: attempt(() => storage.multiSet({})),
    mutateNull: attempt(() => storage.mutate([], null)),
    commandUndefined: attempt(() => storage.command(undefined)),
    watchObject: attempt(() => storage.watch('{"sql":"SELECT 1"}', {})),
    watchNumber: attempt(() => storage.watch('{"sql":"SELECT 1"}', 7)),
    unwatchNull: attempt(() => storage.unwatch(null)),
    unwatchAnswer: attempt(() => storage.unwatch('0')),
    getAllKeysExtra: attempt(() => storage.getAllKeys('extra')),
  };
  out.arguments.extraDropped = await storage.getItem('never set', 'extra');
  s.afterRefusals = await query('SELECT count(*) AS n FROM notes');

  Report.done(out);
})().catch((error) => {
  console.error(error);
  process.exitCode = 3;
});
