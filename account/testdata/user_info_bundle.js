'use strict';
// Drives "UserInfoCxx" and "RechargeReminderDecision" the way the
// application's bundle does, against the backend stub: Stub.use(name) puts one
// of the account method's fixtures in place, Stub.waitCalls(n) waits for the
// stub to have seen n calls, Stub.keep(value) hands the test what the bundle saw.
const {NativeModules, TurboModuleRegistry} = require('react-native');
const userInfo = TurboModuleRegistry.getEnforcing('UserInfoCxx');
const reminder = NativeModules.RechargeReminderDecision;
const {Stub} = NativeModules;

const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const thrown = (call) => {
  try {
    return {value: call()};
  } catch (error) {
    return {message: error.message};
  }
};

(async () => {
  const out = {};

  Stub.use('full');
  const accepted = await userInfo.fetchUserInfo('ignored', 1);
  out.accepted = accepted;
  out.protoOwn = own(accepted.result, '__proto__') && Object.getPrototypeOf(accepted.result) === Object.prototype &&
      accepted.result.polluted === undefined;

  for (const name of ['no_username', 'slashed_date', 'business_error', 'unavailable']) {
    Stub.use(name);
    out[name] = await userInfo.fetchUserInfo();
  }

  // The order in which the script sees the members: the document's, the
  // account record's (the backend wrote it in its own order) and an error's.
  out.order = {
    document: Object.keys(accepted),
    account: Object.keys(accepted.result),
    accountState: Object.keys(accepted.result.accountState),
    error: Object.keys(out.business_error.error),
  };

  out.sync = {
    normalize: userInfo.normalizeAccountState('{"nowMs":1000,"timeRemaining":0}'),
    classify: userInfo.classifyAuthError('{"businessError":false,"message":"HTTP 401","statusCode":null}'),
    restore: thrown(() => userInfo.decideRestoreSession('{"hasToken":true}')),
    missing: thrown(() => userInfo.classifyAuthError()),
    notText: thrown(() => userInfo.normalizeAccountState(5)),
    decide: reminder.decide('{"op":"parseFlow","flow":"1 GB"}'),
    decideEmpty: reminder.decide(),
    decideUnknown: reminder.decide('{"op":"Expiry"}'),
  };

  // Four fetches stall on the stub, 128 more wait for them; one more is busy.
  Stub.use('stalled');
  const stalled = [];
  for (let i = 0; i < 4; ++i) stalled.push(userInfo.fetchUserInfo());
  out.stalledSeen = Stub.waitCalls(4);
  for (let i = 0; i < 128; ++i) stalled.push(userInfo.fetchUserInfo());
  out.busy = await userInfo.fetchUserInfo();
  out.order.busy = Object.keys(out.busy);
  out.order.busyError = Object.keys(out.busy.error);
  out.pending = stalled.length;

  Stub.keep(out);
  // Ends with 132 fetches still open: the module's teardown aborts them.
  process.exit(0);
})();
