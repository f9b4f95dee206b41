'use strict';
// The network listener inside the test's namespace (VX_NS): the first event,
// a new address, the default route lost, each change made from outside with
// `ip -n`; the network id checked against `ip -j addr` read through jq.
const {execSync} = require('child_process');
const {NativeModules, TurboModuleRegistry, DeviceEventEmitter} = require('react-native');
const api = TurboModuleRegistry.getEnforcing('ApiClientCxx');
const {Report} = NativeModules;
const ns = process.env.VX_NS;

const events = [];
const waiters = [];
const listener = DeviceEventEmitter.addListener('DnsClientNetworkChanged', (text) => {
  events.push(JSON.parse(text));
  for (const waiter of waiters.splice(0)) waiter();
});
async function nth(count) {
  while (events.length < count) await new Promise((resolve) => waiters.push(resolve));
  return events[count - 1];
}
const addresses = () => execSync(`ip -n ${ns} -j addr show dev vxa | jq -r '.[0].addr_info[].local'`)
    .toString().trim().split('\n').filter((line) => line.length > 0);
const idHolds = (id, list) => id.startsWith('vxa:') && list.every((address) => id.includes(':' + address));

(async () => {
  const out = {};
  out.stateConnected = await api.getNetworkState();
  out.start = api.startNetworkListener();
  const first = await nth(1);
  out.first = first;
  out.firstIdHolds = idHolds(first.networkId, addresses());
  execSync(`ip -n ${ns} addr add 10.77.0.2/24 dev vxa`);
  const added = await nth(2);
  out.added = added;
  out.addedIdHolds = added.networkId.includes(':10.77.0.2') && idHolds(added.networkId, addresses());
  out.versionAfterAdd = api.getNetworkVersion();
  execSync(`ip -n ${ns} route del default`);
  out.lost = await nth(3);
  out.stateWithoutRoute = await api.getNetworkState();
  out.stop = api.stopNetworkListener();
  listener.remove();
  Report.done(out);
})().catch((error) => Report.done({failed: String(error && error.stack)}));
