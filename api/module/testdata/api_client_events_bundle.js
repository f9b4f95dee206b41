'use strict';
// Holds the runtime in a synchronous call while the native side raises
// domain events, then counts the ones that reach it and hands the count to
// Report.done.
const {NativeModules, TurboModuleRegistry, DeviceEventEmitter} = require('react-native');
const api = TurboModuleRegistry.getEnforcing('ApiClientCxx');
const {Hold, Report} = NativeModules;

let received = 0;
const listener = DeviceEventEmitter.addListener('ApiClientDomain', () => {
  received += 1;
});
api.getNetworkVersion();  // the module exists, and with it the event callback
Hold.hold();  // returns once the raising is over (or its time ran out)
setTimeout(() => {
  listener.remove();
  Report.done({received});
}, 200);
