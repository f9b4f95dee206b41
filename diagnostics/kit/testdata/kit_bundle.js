'use strict';
// Drives "DiagnosticKitCxx" the way the application's bundle does and hands
// what it saw to Report.done; the test compares it. KIT_BUNDLE_LOG_DIR is the
// file log's folder, KIT_BUNDLE_RPC_URL the upload backend. KitTestControl is the test's own module: it hides the
// desktop (no file manager, no xdg-open) and tells whether the archive lease
// is free again.
const {NativeModules, TurboModuleRegistry} = require('react-native');
const kit = TurboModuleRegistry.getEnforcing('DiagnosticKitCxx');
const {Report, KitTestControl} = NativeModules;

const settle = (promise) => promise.then((value) => ({value}), (error) => ({code: error.code, message: error.message}));
const local = async (command) => JSON.parse(await kit.localDiagnostics(JSON.stringify(command)));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// When a poll for what must come gives up: far above what a machine busy
// with another build needs.
const patience = () => {
  const end = Date.now() + 120000;
  return () => Date.now() < end;
};

(async () => {
  const out = {fileLog: {}, local: {}, present: {}, upload: {}, service: {}, refused: {}};

  // The file log: configured on a folder of the test's, lines in, tail out.
  const fileLog = out.fileLog;
  fileLog.path = await kit.configureFileLog({directory: process.env.KIT_BUNDLE_LOG_DIR, fileName: 'bundle.log',
                                             maxBytes: 1048576, historyCount: 2});
  fileLog.append = await settle(kit.appendFileLogLines(['from the bundle', 'second line']));
  fileLog.flush = await settle(kit.flushFileLog());
  fileLog.tail = await kit.readFileLogTail(4096);
  fileLog.files = await kit.getFileLogFiles();

  // A diagnostic archive: the job started and followed until it published.
  const config = {appId: 'vantorix.desktop', brandId: 'vantorix', sourceIds: ['vpn.flow', 'app.file-log']};
  out.local.initialize = (await local({command: 'initialize', config})).ok;
  out.local.start = (await local({command: 'start'})).ok;
  let snapshot;
  const running = ['collecting', 'packaging', 'validating', 'publishing'];
  for (const waiting = patience(); waiting();) {
    snapshot = (await local({command: 'getSnapshot'})).snapshot;
    if (snapshot.lastValidArchive && !(snapshot.job && running.includes(snapshot.job.phase))) break;
    await sleep(10);
  }
  out.local.published = Boolean(snapshot.lastValidArchive);
  const bundleId = snapshot.lastValidArchive ? snapshot.lastValidArchive.bundleId : '';
  out.local.oversized = await local({command: 'getSnapshot', pad: ' '.repeat(9000)});

  // Presentation: the file manager shows it; the lease is let go after each.
  const present = out.present;
  present.bundleId = bundleId;
  // The job's thread lets go of the archive a moment after it published: a
  // busy answer is retryable.
  for (const waiting = patience(); waiting();) {
    present.shown = JSON.parse(await kit.presentDiagnosticArchive(bundleId));
    if (present.shown.ok || !present.shown.error.retryable) break;
    await sleep(10);
  }
  present.leaseFreeAfterShown = KitTestControl.leaseFree(bundleId);
  present.upperCase = JSON.parse(await kit.presentDiagnosticArchive(bundleId.toUpperCase()));
  present.invalid = JSON.parse(await kit.presentDiagnosticArchive(bundleId.slice(1)));
  present.stale = JSON.parse(await kit.presentDiagnosticArchive('11111111-2222-4333-8444-555555555555'));
  KitTestControl.hideDesktop();
  present.hidden = JSON.parse(await kit.presentDiagnosticArchive(bundleId));
  present.leaseFreeAfterFailure = KitTestControl.leaseFree(bundleId);

  // The upload of that archive to the backend, followed until it is over.
  const upload = out.upload;
  const params = {rpcUrl: process.env.KIT_BUNDLE_RPC_URL, installationId: '3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c',
                  platform: 'windows', appVersion: '3.6.6', bundleId, reason: 'manual'};
  // The presentation's lease may still be letting go: busy is retryable.
  for (const waiting = patience(); waiting();) {
    upload.start = await local({command: 'startClientLogUpload', params});
    if (upload.start.ok || !upload.start.error.retryable) break;
    await sleep(10);
  }
  const over = ['succeeded', 'failed', 'cancelled'];
  for (const waiting = patience(); waiting() && upload.start.ok;) {
    upload.last = await local({command: 'getClientLogUploadSnapshot'});
    if (!upload.last.ok || (upload.last.upload && over.includes(upload.last.upload.phase))) break;
    await sleep(10);
  }
  // The upload thread lets go of the archive just after it records the outcome.
  for (const waiting = patience(); waiting() && !upload.leaseFreeAfter;) {
    upload.leaseFreeAfter = KitTestControl.leaseFree(bundleId);
    if (!upload.leaseFreeAfter) await sleep(10);
  }

  // The kit's own service: log, files, crash reports, the upload queue, an export.
  const service = out.service;
  service.initialize = await settle(kit.initialize());
  service.log = await settle(kit.log('error', 'bundle says hello', 'bundle'));
  service.logFiles = (await kit.getLogFiles()).length;
  service.pendingCrashes = JSON.parse(await kit.getPendingCrashReports());
  const queued = JSON.parse(await kit.getUploadQueueStatus()).total;
  service.task = await kit.enqueueUpload('/tmp/diagnostics-latest.7z', 'diagnostics');
  service.queueGrew = JSON.parse(await kit.getUploadQueueStatus()).total - queued;
  service.export = await kit.exportLogs(process.env.KIT_BUNDLE_LOG_DIR, true, true, true);
  service.report = JSON.parse(await kit.generateSystemReport());
  service.shutdown = await settle(kit.shutdown());

  // Refusals carry the platform's default code and the module's message.
  out.refused.tail = await settle(kit.readFileLogTail(-1));
  out.refused.level = await settle(kit.setFileLogRustLevel('INFO'));
  Report.done(out);
})().catch((error) => Report.done({failed: String(error && error.stack || error)}));
