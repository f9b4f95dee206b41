'use strict';
// Every "FileManagerCxx" method as the bundle calls it: the argument checks
// that throw at the call, the base folder table, the path and handle methods,
// and paths that hold what is not a regular file (a FIFO, /dev/zero), which
// must settle at once and leave the module answering, and whole files larger
// than one frame of the module host's channel, one past 64 MiB among them.
// Hands what it saw to Report.done; the test prepared the "Temp" folder.
const {NativeModules} = require('react-native');
const {Report, FileManagerCxx: fm, AppUpdaterDecision} = NativeModules;

const shown = (value) => (value === undefined ? 'undefined'
    : value instanceof ArrayBuffer ? {bytes: Array.from(new Uint8Array(value))} : value);
const settle = (promise) => promise.then((value) => ({value: shown(value)}), (error) => ({error: error.message}));
const thrown = (call) => {
  try {
    const answer = call();
    if (answer && typeof answer.then === 'function') answer.catch(() => {});
    return 'no throw';
  } catch (error) {
    return error.message;
  }
};
const bytes = (values) => new Uint8Array(values).buffer;

(async () => {
  const out = {};

  // Each method's declared argument count (getConstants is the host's own).
  out.lengths = {};
  for (const name of Object.keys(fm)) {
    if (typeof fm[name] === 'function' && name !== 'getConstants') out.lengths[name] = fm[name].length;
  }

  // Bad arguments throw at the call, before any promise.
  out.thrown = {
    missingBoolean: thrown(() => fm.writeTextFile('a.txt', 'x', 'Temp', false)),
    baseDirNumber: thrown(() => fm.copyFile('a', 'b', 'Temp', 5)),
    baseDirBoolean: thrown(() => fm.readDir('.', true)),
    contentObject: thrown(() => fm.writeFile('a.bin', {}, 'Temp', false, false)),
    contentString: thrown(() => fm.writeFile('a.bin', 'text', 'Temp', false, false)),
    // What the channel cannot carry keeps its kind: an object stays one, a BigInt is none.
    contentCyclic: thrown(() => { const o = {}; o.self = o; return fm.writeFile('a.bin', o, 'Temp', false, false); }),
    contentBigInt: thrown(() => fm.writeFile('a.bin', 1n, 'Temp', false, false)),
    dataHoldsBigInt: thrown(() => fm.writeToHandle(1, {n: 1n})),
    pathNumber: thrown(() => fm.stat(5, 'Temp')),
    recursiveMissing: thrown(() => fm.remove('a', 'Temp')),
    createNewMissing: thrown(() => fm.openFile('a', true, false, false, false, false)),
    openBaseDir: thrown(() => fm.openFile('a', true, false, false, false, false, false, 5)),
    handleString: thrown(() => fm.closeFile('1')),
    lengthFraction: thrown(() => fm.readFromHandle(1, 1.5)),
    offsetMissing: thrown(() => fm.seekHandle(1)),
    dataTyped: thrown(() => fm.writeToHandle(1, new Uint8Array([1]))),
    dataString: thrown(() => fm.writeToHandle(1, 'x')),
    lenMissing: thrown(() => fm.truncateHandle(1)),
    groupNumber: thrown(() => fm.getAppGroupPath(5)),
    baseNameNumber: thrown(() => fm.getBaseDirPath(7)),
  };
  out.appGroup = await settle(fm.getAppGroupPath('group.any'));

  // The base folder table; names compare exactly and whole.
  out.bases = {};
  for (const name of ['AppData', 'AppLocalData', 'AppCache', 'AppConfig', 'AppLog', 'Document', 'Download', 'Home',
                      'Temp', 'LocalAppData', 'appdata', 'Documents', '', 'AppData\u0000x']) {
    out.bases[JSON.stringify(name)] = await settle(fm.getBaseDirPath(name));
  }
  out.unknownBaseOnAPath = await settle(fm.exists('a', 'AppData\u0000x'));
  out.emptyBaseIsNone = await settle(fm.resolvePath('/x/../y', ''));

  // Path methods.
  const p = out.paths = {};
  p.write = await settle(fm.writeTextFile('tree/b.txt', 'bee', 'Temp', false, true));
  p.append = await settle(fm.writeTextFile('tree/b.txt', '!', 'Temp', true, false));
  p.writeBytes = await settle(fm.writeFile('tree/c.bin', bytes([0, 1, 255]), 'Temp', false, false));
  p.mkdir = await settle(fm.mkdir('tree/a', 'Temp', false));
  p.mkdirAgain = await settle(fm.mkdir('tree/a', 'Temp', false));
  p.mkdirRecursive = await settle(fm.mkdir('tree/a/deep/er', 'Temp', true));
  p.readText = await settle(fm.readTextFile('tree/b.txt', 'Temp'));
  p.readBytes = await settle(fm.readFile('tree/c.bin', 'Temp'));
  p.readDir = await settle(fm.readDir('tree', 'Temp'));
  p.stat = await settle(fm.stat('tree/b.txt', 'Temp'));
  p.exists = await settle(fm.exists('tree/b.txt', 'Temp'));
  p.missing = await settle(fm.exists('tree/none', 'Temp'));
  p.resolved = await settle(fm.resolvePath('tree/./a/../b.txt', 'Temp'));
  p.copy = await settle(fm.copyFile('tree/b.txt', 'tree/copy.txt', 'Temp', 'Temp'));
  p.copyOntoItself = await settle(fm.copyFile('tree/b.txt', 'tree/b.txt', 'Temp', 'Temp'));
  p.rename = await settle(fm.rename('tree/copy.txt', 'tree/moved.txt', 'Temp', 'Temp'));
  p.renamedText = await settle(fm.readTextFile('tree/moved.txt', 'Temp'));
  p.removeNotEmpty = await settle(fm.remove('tree', 'Temp', false));
  p.removeFile = await settle(fm.remove('tree/moved.txt', 'Temp', false));
  p.removeTree = await settle(fm.remove('tree/a', 'Temp', true));
  p.afterRemoval = await settle(fm.readDir('tree', 'Temp'));

  // Whole files longer than one message frame, written and read back.
  const large = out.large = {};
  const size = 17 * 1024 * 1024;
  const text = 'L'.repeat(size - 2) + '\u00e9';
  const big = new Uint8Array(size);
  big[size - 1] = 7;
  large.writeText = await settle(fm.writeTextFile('large.txt', text, 'Temp', false, false));
  large.readText = await fm.readTextFile('large.txt', 'Temp').then((read) => read === text, (error) => error.message);
  large.write = await settle(fm.writeFile('large.bin', big.buffer, 'Temp', false, false));
  large.read = await fm.readFile('large.bin', 'Temp').then((read) => {
    const view = new Uint8Array(read);
    return [view.length, view[size - 1]];
  }, (error) => error.message);

  // Handle methods.
  const h = out.handles = {};
  const id = (await settle(fm.openFile('h.bin', true, true, false, false, true, false, 'Temp'))).value;
  h.opened = typeof id;
  h.written = await settle(fm.writeToHandle(id, bytes([1, 2, 3, 4, 5])));
  h.emptyWrite = await settle(fm.writeToHandle(id, new ArrayBuffer(0)));
  h.atEnd = await settle(fm.readFromHandle(id, 4));
  h.seekStart = await settle(fm.seekHandle(id, 1, 0));
  h.read = await settle(fm.readFromHandle(id, 3));
  h.readNothing = await settle(fm.readFromHandle(id, 0));
  h.seekEnd = await settle(fm.seekHandle(id, 0, 2));
  h.seekNegative = await settle(fm.seekHandle(id, -1, 0));
  h.seekWhence = await settle(fm.seekHandle(id, 0, 3));
  h.truncate = await settle(fm.truncateHandle(id, 2));
  h.stat = await settle(fm.statHandle(id));
  h.close = await settle(fm.closeFile(id));
  h.closeAgain = await settle(fm.closeFile(id));
  h.readClosed = await settle(fm.readFromHandle(id, 1));
  h.noAccess = await settle(fm.openFile('h.bin', false, false, false, false, true, false, 'Temp'));
  h.createNewExisting = await settle(fm.openFile('h.bin', true, false, false, false, false, true, 'Temp'));
  h.missingWithoutCreate = await settle(fm.openFile('none.bin', true, false, false, false, false, false, 'Temp'));

  // What is not a regular file settles at once, and the module still answers.
  const r = out.refused = {};
  r.readTextFifo = await settle(fm.readTextFile('fifo', 'Temp'));
  r.readFileFifo = await settle(fm.readFile('fifo', 'Temp'));
  r.openFifo = await settle(fm.openFile('fifo', true, false, false, false, false, false, 'Temp'));
  r.openFifoToWrite = await settle(fm.openFile('fifo', false, true, false, false, true, false, 'Temp'));
  r.readZero = await settle(fm.readFile('/dev/zero', null));
  r.readTextZero = await settle(fm.readTextFile('/dev/zero', null));
  r.openZero = await settle(fm.openFile('/dev/zero', true, false, false, false, false, false, null));
  // A regular file is read whole at any size: one byte past 64 MiB.
  out.readSparse = await fm.readFile('sparse', 'Temp').then(
      (bytes) => ({byteLength: bytes.byteLength, first: new Uint8Array(bytes)[0]}), (error) => ({error: error.message}));
  r.writeFifo = await settle(fm.writeTextFile('fifo', 'x', 'Temp', false, false));
  r.appendFifo = await settle(fm.writeTextFile('fifo', 'x', 'Temp', true, false));
  r.renameOntoFifo = await settle(fm.rename('h.bin', 'fifo', 'Temp', 'Temp'));
  r.copyOntoFifo = await settle(fm.copyFile('h.bin', 'fifo', 'Temp', 'Temp'));
  r.stillAnswering = await settle(fm.exists('fifo', 'Temp'));
  // Removed as a name, never opened.
  r.removeFifo = await settle(fm.remove('fifo', 'Temp', false));

  // No spelling of a base folder removes or moves it.
  const b = out.baseFolders = {};
  b.removeHome = await settle(fm.remove('', 'Home', true));
  b.removeTemp = await settle(fm.remove('x/..', 'Temp', true));
  b.removeConfig = await settle(fm.remove('.', 'AppConfig', false));
  b.renameDocuments = await settle(fm.rename('', 'moved', 'Document', 'Temp'));
  b.renameOverCache = await settle(fm.rename('h.bin', '', 'Temp', 'AppCache'));

  // The updater's decision answers its error document for a missing input.
  out.decideNothing = thrown(() => AppUpdaterDecision.decide());
  out.decision = AppUpdaterDecision.decide();
  out.decisionOfNumber = AppUpdaterDecision.decide(5);

  Report.done(out);
})();
