'use strict';
// Drives "FileManagerCxx", "AppUpdaterDecision" and "AppUpdaterDownload" the
// way the application's bundle does and hands what it saw to Report.done.
// FILES_BUNDLE_CONFIG holds the URLs and digests; TestControl switches the
// direct egress route. Every destination lies in the "Temp" base folder.
const {NativeModules, DeviceEventEmitter} = require('react-native');
const {Report, TestControl, FileManagerCxx: fm, AppUpdaterDecision, AppUpdaterDownload: updater} = NativeModules;
const config = JSON.parse(process.env.FILES_BUNDLE_CONFIG);

const settle = (promise) => promise.then((value) => ({value}), (error) => ({error: error.message}));
const thrown = (call) => {
  try {
    call();
    return 'no throw';
  } catch (error) {
    return error.message;
  }
};

// Progress events by task id (or progress id).
const progress = {};
const subscriptions = [
  DeviceEventEmitter.addListener('FileManagerDownloadProgress', (event) => {
    (progress[event.taskId] = progress[event.taskId] || []).push(event);
  }),
  DeviceEventEmitter.addListener('AppUpdaterDownloadProgress', (event) => {
    (progress[event.taskId] = progress[event.taskId] || []).push(event);
  }),
];
const firstProgress = (id) => new Promise((resolve) => {
  const poll = () => (progress[id] && progress[id].length > 0 ? resolve() : setTimeout(poll, 5));
  poll();
});
// Events travel apart from the promise's settlement: wait for the last one.
const progressReaches = (id, bytes) => new Promise((resolve) => {
  const poll = () => {
    const last = progress[id] ? progress[id][progress[id].length - 1] : null;
    return last && last.downloaded >= bytes ? resolve() : setTimeout(poll, 5);
  };
  poll();
});
const lastProgress = (id) => (progress[id] ? progress[id][progress[id].length - 1] : null);

(async () => {
  const out = {paths: {}, downloads: {}, tasks: {}, updater: {}};
  const temp = await fm.getBaseDirPath('Temp');

  // Files and confinement.
  const paths = out.paths;
  paths.write = await settle(fm.writeTextFile('notes/nul.txt', 'a\u0000b\u00e9', 'Temp', false, true));
  paths.read = await settle(fm.readTextFile('notes/nul.txt', 'Temp'));
  const bytes = await fm.readFile('notes/nul.txt', 'Temp');
  paths.readFile = [bytes instanceof ArrayBuffer, bytes.byteLength];
  await fm.writeFile('notes/latin1.txt', new Uint8Array([0x63, 0x61, 0x66, 0xe9]).buffer, 'Temp', false, false);
  paths.notUtf8 = await settle(fm.readTextFile('notes/latin1.txt', 'Temp'));
  // Long enough to cross outside the message's JSON, with text past Latin-1.
  const long = 'caf\u00e9 \u2192 \ud83d\ude00 '.repeat(4096);
  await fm.writeTextFile('notes/long.txt', long, 'Temp', false, false);
  paths.longRead = (await fm.readTextFile('notes/long.txt', 'Temp')) === long;
  paths.dotDot = await settle(fm.readTextFile('../outside/secret.txt', 'Temp'));
  paths.link = await settle(fm.readTextFile('escape/secret.txt', 'Temp'));
  paths.linkWrite = await settle(fm.writeTextFile('escape/planted.txt', 'x', 'Temp', false, false));
  paths.absolute = await settle(fm.readTextFile(temp + '/notes/nul.txt', 'Temp'));
  paths.badArgument = thrown(() => fm.readTextFile(5, 'Temp'));
  paths.typedArray = thrown(() => fm.writeFile('t.bin', new Uint8Array([1]), 'Temp', false, false));

  // One-step downloads: the regular path through the proxy, then the direct
  // path on a published route; a failure leaves the old file.
  const downloads = out.downloads;
  downloads.regular = await settle(fm.downloadFile(config.small, temp + '/regular.txt', {progressId: 'regular'}));
  downloads.regularText = (await settle(fm.readTextFile('regular.txt', 'Temp'))).value;
  await progressReaches('regular', downloads.regular.value.size);
  downloads.regularProgress = lastProgress('regular');
  TestControl.route(true);
  downloads.direct = await settle(fm.downloadFile(config.big, temp + '/direct.bin', {progressId: 'direct'}));
  TestControl.route(false);
  await progressReaches('direct', downloads.direct.value.size);
  downloads.directProgress = lastProgress('direct');
  await fm.writeTextFile('kept.txt', 'old contents', 'Temp', false, false);
  // Long enough for the head to arrive on a loaded machine, far too short for the body.
  downloads.failed = await settle(fm.downloadFile(config.slow, temp + '/kept.txt', {timeoutMs: 1500}));
  downloads.afterFailure = (await settle(fm.readTextFile('kept.txt', 'Temp'))).value;
  // Wherever the bundle names: the user's Downloads folder, and through a link.
  // Options held otherwise than as own enumerable members (inherited, behind
  // a getter, a header inherited by the headers), a header that is no text
  // (a Date), beside members the method does not read and JSON cannot write; a read that throws is the call's,
  // after the checks of the first two arguments.
  const held = Object.create({headers: Object.create({'X-Custom': 'inherited header', Accept: new Date(0)})});
  Object.defineProperty(held, 'progressId', {get: () => 'held', enumerable: false});
  held.self = held;
  held.big = 1n;
  downloads.held = await (async () => {
    try {
      return await settle(fm.downloadFile(config.echoHeaders, temp + '/held.txt', held));
    } catch (error) {
      return {thrown: error.message};
    }
  })();
  downloads.heldText = (await settle(fm.readTextFile('held.txt', 'Temp'))).value;
  // Its events come under whichever id reached the module.
  if (downloads.held.value) {
    const size = downloads.held.value.size;
    await Promise.race([progressReaches('held', size), progressReaches('', size)]);
  }
  downloads.heldProgress = lastProgress('held') ? 'held' : 'another id';
  const throwing = {get headers() { throw new Error('no headers here'); }};
  downloads.throwingOptions = thrown(() => fm.downloadFile(config.small, temp + '/never.txt', throwing));
  downloads.throwingTask = thrown(() => fm.createDownloadTask(config.small, temp + '/never.txt', throwing));
  downloads.urlFirst = thrown(() => fm.downloadFile(5, temp + '/never.txt', throwing));
  downloads.userDownloads = await settle(fm.downloadFile(config.small, config.home + '/Downloads/picked.txt'));
  downloads.throughLink = await settle(fm.downloadFile(config.small, temp + '/escape/linked.txt'));
  const task = await fm.createDownloadTask(config.small, config.home + '/Downloads/task.txt');
  downloads.userDownloadsTask = await settle(fm.runDownloadTask(task));

  // Tasks: a cancelled run and a run past its deadline leave the old file.
  const tasks = out.tasks;
  const cancelled = await fm.createDownloadTask(config.slow, temp + '/kept.txt');
  const run = fm.runDownloadTask(cancelled);
  tasks.runningAgain = await settle(fm.runDownloadTask(cancelled));
  await firstProgress(cancelled);
  fm.cancelDownloadTask(cancelled);
  tasks.cancelled = await settle(run);
  tasks.cancelledProgressPath = lastProgress(cancelled).path;
  tasks.afterCancel = (await settle(fm.readTextFile('kept.txt', 'Temp'))).value;
  tasks.unknownAfterRun = await settle(fm.runDownloadTask(cancelled));
  const late = await fm.createDownloadTask(config.slow, temp + '/kept.txt', {timeoutMs: 300});
  tasks.deadline = await settle(fm.runDownloadTask(late));
  tasks.afterDeadline = (await settle(fm.readTextFile('kept.txt', 'Temp'))).value;
  const first = await fm.createDownloadTask(config.small, temp + '/one.txt');
  const second = await fm.createDownloadTask(config.small, temp + '/two.txt');
  tasks.third = await settle(fm.createDownloadTask(config.small, temp + '/three.txt'));
  fm.releaseDownloadTask(first);
  tasks.released = await settle(fm.runDownloadTask(first));
  tasks.second = await settle(fm.runDownloadTask(second));
  tasks.badId = thrown(() => fm.cancelDownloadTask(5));

  // The updater: its decision, a verified installer, a tampered one.
  const up = out.updater;
  up.decision = JSON.parse(AppUpdaterDecision.decide(JSON.stringify({
    platform: 'windows', currentVersion: '3.6.6', latestVersion: '3.7.0', url: config.installer,
    sha256: config.installerSha256, fallbackUrl: 'https://u.example/'})));
  await fm.writeTextFile('setup.exe', 'previous installer', 'Temp', false, false);
  const good = await updater.createDownload(config.installer, temp + '/setup.exe',
                                            JSON.stringify({sha256: config.installerSha256}));
  up.published = JSON.parse(await updater.runDownload(good));
  up.publishedSize = (await fm.stat('setup.exe', 'Temp')).size;
  await progressReaches(good, up.publishedSize);
  up.publishedProgress = lastProgress(good);
  await fm.writeTextFile('setup.exe', 'previous installer', 'Temp', false, false);
  const tampered = await updater.createDownload(config.installer, temp + '/setup.exe',
                                                JSON.stringify({sha256: config.otherSha256}));
  up.tampered = JSON.parse(await updater.runDownload(tampered));
  up.afterTampered = await fm.readTextFile('setup.exe', 'Temp');
  // Without options, or without a digest in them, the installer is checked by
  // status and size alone; it may go to any folder.
  const plain = await updater.createDownload(config.installer, config.home + '/Downloads/plain.exe', '');
  up.noOptions = JSON.parse(await updater.runDownload(plain));
  const noDigest = await updater.createDownload(config.installer, temp + '/no-digest.exe', '{}');
  up.noDigest = JSON.parse(await updater.runDownload(noDigest));
  up.unknownRun = await settle(updater.runDownload('999'));

  for (const subscription of subscriptions) subscription.remove();
  Report.done(out);
})();
