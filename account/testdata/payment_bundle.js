'use strict';
// Drives "PaymentServerCxx" the way the application's bundle does: starts
// pages, lets the test fetch them from outside (Fetch, synchronous), follows
// their outcomes, and runs recovery commands; Report.done gets what it saw.
const {NativeModules, TurboModuleRegistry} = require('react-native');
const payment = TurboModuleRegistry.getEnforcing('PaymentServerCxx');
const {Fetch, Report} = NativeModules;

const settle = (promise) => promise.then((value) => ({value}), (error) => ({code: error.code, message: error.message}));
const portOf = (url) => Number(new URL(url).port);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The outcomes seen, in order, until `word` or the time limit.
async function follow(port, word) {
  const seen = [];
  const end = Date.now() + 120000;
  for (;;) {
    const outcome = await payment.getHtmlServerOutcome(port);
    if (seen[seen.length - 1] !== outcome) seen.push(outcome);
    if (outcome === word || Date.now() > end) return seen;
    await sleep(5);
  }
}

(async () => {
  const out = {};
  const html = '<!DOCTYPE html><p id="m">bundle page 支付</p>\n';
  const url = await payment.startHtmlServer(html);
  const port = portOf(url);
  out.url = url;
  out.first = await payment.getHtmlServerOutcome(port);
  out.wrongHost = Fetch.curl(url, 'wrongHost', '');
  out.wrongPath = Fetch.curl(url, 'wrongPath', '');
  out.afterRefused = await payment.getHtmlServerOutcome(port);
  Fetch.hold(url);
  out.held = await follow(port, 'connected');
  out.curl = Fetch.curl(url, 'page', html);
  out.served = await follow(port, 'served');

  const chromiumUrl = await payment.startHtmlServer('<html><body><p>chromium bundle page</p></body></html>');
  out.chromium = Fetch.chromium(chromiumUrl);
  out.chromiumOutcomes = await follow(portOf(chromiumUrl), 'served');

  Fetch.shortLife();
  const lonelyUrl = await payment.startHtmlServer('<p>nobody comes</p>');
  out.expired = await follow(portOf(lonelyUrl), 'expired');

  out.ports = {};
  for (const [name, value] of [['zero', 0], ['high', 65536], ['fraction', 8080.5], ['nan', NaN],
    ['infinity', Infinity], ['text', '8080']]) {
    out.ports[name] = await settle(payment.getHtmlServerOutcome(value));
  }
  out.neverStarted = await payment.getHtmlServerOutcome(1);

  const command = (body) => JSON.parse(payment.recoveryCommand(JSON.stringify(body)));
  // The module's table remembers every reported order for the life of the
  // process that hosts it: an order of this run's own, so a repeated run in
  // the same process is reported as the first was.
  const opened = command({command: 'poll_open', accountId: 'bundle-account', orderNo: `B-${process.pid}`});
  const task = opened.poll.taskId;
  const started = command({command: 'poll_task', taskId: task, now: 1000, event: {type: 'start'}});
  const done = command({command: 'poll_task', taskId: task, now: 2000, event: {
    type: 'complete', requestId: started.poll.request.id, success: true, business: false, cancelled: false, message: ''}});
  out.poll = {started: started.poll, done: done.poll};
  out.refusedCommand = command({command: 'nope', raw: null});
  try {
    payment.recoveryCommand(5);
    out.thrown = null;
  } catch (error) {
    out.thrown = error.code;
  }
  Report.done(out);
})().catch((error) => Report.done({failure: String((error && error.stack) || error)}));
