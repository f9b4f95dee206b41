'use strict';
// Drives "ServerSelectionCxx", "TcpPingCxx" and "NetworkInfo" the way the
// application's bundle does and hands what it saw to Report.done.
// SELECTION_BUNDLE_PORT listens on 127.0.0.1; SELECTION_BUNDLE_CLOSED does not.
const {NativeModules, NativeEventEmitter, TurboModuleRegistry} = require('react-native');
const selection = TurboModuleRegistry.getEnforcing('ServerSelectionCxx');
const {TcpPingCxx, NetworkInfo, Report} = NativeModules;

const port = Number(process.env.SELECTION_BUNDLE_PORT);
const closed = Number(process.env.SELECTION_BUNDLE_CLOSED);
const settle = (promise) => promise.then((value) => ({value}), (error) => ({code: error.code, message: error.message}));

function batchRecords(requestId, targets, options) {
  return new Promise((resolve) => {
    const records = [];
    const emitter = new NativeEventEmitter(TcpPingCxx);
    const subscription = emitter.addListener('TcpPingBatchResult', (record) => {
      if (record.requestId !== requestId) return;
      records.push(record);
      if (record.done) {
        subscription.remove();
        resolve(records);
      }
    });
    TcpPingCxx.startBatchPing(requestId, targets, options);
  });
}

(async () => {
  const out = {networkInfo: {}, ping: {}, selection: {}};

  const n = out.networkInfo;
  n.carrier = await NetworkInfo.getCarrier();
  n.stateKeys = Object.keys(await NetworkInfo.getNetworkState());
  n.reachable = await NetworkInfo.checkTcpConnectivity(10000, ['127.0.0.1'], [port]);
  n.unreachable = await NetworkInfo.checkTcpConnectivity(500, ['127.0.0.1'], [closed]);
  n.badTimeout = await settle(NetworkInfo.checkTcpConnectivity(0.5, ['127.0.0.1'], [port]));

  const p = out.ping;
  p.average = typeof (await TcpPingCxx.startPing('127.0.0.1', port, 2, 10000));
  p.refused = await TcpPingCxx.startPing('127.0.0.1', closed, 1);
  p.batch = await batchRecords('bundle-batch', [{key: ' k ', ip: '127.0.0.1', port}, {key: 'none'}], {count: 2});
  p.failed = await batchRecords('', [], null);

  const s = out.selection;
  const id = selection.createProbeRequest();
  s.idIsText = typeof id === 'string' && /^[1-9][0-9]*$/.test(id);
  s.cancelBadId = selection.cancelProbe('0');
  const lines = [{id: 'l1', name: 'one', ip: '127.0.0.1', port, flag: 'hk'}];
  s.probe = JSON.parse(await selection.probeLines(id, JSON.stringify({lines, sampleCount: 2, regionCode: 'HK'})));
  // The module's rejections are plain errors: no code at all, not the host's default one.
  s.again = await selection.probeLines(id, '{}').then(
      () => 'resolved', (e) => ({message: e.message, hasCode: 'code' in e, isError: e instanceof Error}));
  s.home = JSON.parse(selection.decideHomeConnection(JSON.stringify(
      {connectionStatus: 'disconnected', pending: false, hasForeignPermission: true, mode: 'smart', isExpired: false})));
  s.owner = JSON.parse(selection.routeLinesCachePolicy(JSON.stringify({operation: 'owner', token: ''})));
  s.ranked = JSON.parse(await selection.rankLines(JSON.stringify({
    lines,
    probeResults: [{lineId: 'l1', latencyMs: 12, success: true, attemptsMs: [12]}],
    weights: [0.35, 0.15, 0.2, 0.15, 0.08, 0.07],
  })));
  s.missingArgument = (() => {
    try {
      selection.scoreRegionSpeed();
      return 'no error';
    } catch (error) {
      return error.message;
    }
  })();
  // Bad arguments throw at the call, promise methods included: no promise is made.
  const badCalls = {
    probeNumber: () => selection.probeLines(5, '{}'),
    probeOne: () => selection.probeLines('1'),
    rankUndefined: () => selection.rankLines(undefined),
    rankObject: () => selection.rankLines({lines: []}),
    decideNull: () => selection.decideLine(null),
    decideNone: () => selection.decideLine(),
    quickBoolean: () => selection.scoreRegionSpeed(true),
    cancelArray: () => selection.cancelProbe([]),
  };
  s.badArguments = {};
  for (const [name, call] of Object.entries(badCalls)) {
    try {
      const answer = call();
      s.badArguments[name] = answer instanceof Promise ? {promise: await settle(answer)} : {returned: answer};
    } catch (error) {
      s.badArguments[name] = {thrown: error.message};
    }
  }

  Report.done(out);
})().catch((error) => {
  Report.done({failed: String(error && error.stack || error)});
});
