'use strict';
// Helpers for the web view test bundles: views whose "topNativeEvent" (or any
// "top..." event) transcript is kept, and waits for an event that matches.
const {UIManager, NativeModules} = require('react-native');

function report(value) {
  NativeModules.Report.report(value);
}

// The bounds the tests give are what a quiet machine needs with room to
// spare; a whole suite run in parallel, or beside another build, starts
// browsers many times slower. A bound only says when to stop waiting for what
// must happen, so it is stretched, and never below two minutes: a passing
// test is as fast as before, a failing one reports later.
const PATIENCE = 4;
const LEAST_PATIENCE_MS = 120000;
const giveUpAfter = (ms) => Math.max(ms * PATIENCE, LEAST_PATIENCE_MS);

// A view with its event transcript. `events` lists [name, payload] pairs.
const openViews = new Set();

function openView(component, props, eventNames = ['topNativeEvent']) {
  const view = UIManager.createView(component, props);
  openViews.add(view);
  const events = [];
  const waiters = [];
  for (const name of eventNames) {
    view.addListener(name, (payload) => {
      if (process.env.VX_VIEW_DEBUG) console.error(`[view ${view.tag}] ${name} ${JSON.stringify(payload).slice(0, 300)}`);
      events.push([name, payload]);
      for (const waiter of [...waiters]) {
        if (waiter.test(name, payload)) {
          waiters.splice(waiters.indexOf(waiter), 1);
          clearTimeout(waiter.timer);
          waiter.resolve(payload);
        }
      }
    });
  }
  // Resolves with the first event from now on (or already seen, past index
  // `from`) that matches; rejects after giveUpAfter(ms).
  function until(test, ms = 15000, from = events.length) {
    for (let i = from; i < events.length; i++) {
      if (test(events[i][0], events[i][1])) return Promise.resolve(events[i][1]);
    }
    return new Promise((resolve, reject) => {
      const waiter = {test, resolve};
      waiter.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(waiter), 1);
        reject(new Error('timed out waiting ' + giveUpAfter(ms) + ' ms; events: ' + JSON.stringify(events.slice(from).map((e) => [e[0], e[1].kind || '', e[1].url || ''])).slice(0, 2000)));
      }, giveUpAfter(ms));
      waiters.push(waiter);
    });
  }
  const kind = (k, extra = () => true) => (name, payload) => payload.kind === k && extra(payload);
  const named = (n, extra = () => true) => (name, payload) => name === n && extra(payload);
  const destroy = view.destroy;
  return Object.assign(view, {events, until, kind, named, mark: () => events.length,
    destroy: () => { openViews.delete(view); return destroy(); }});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `check()` (which may be async) holds, asked every 20 ms;
// rejects after giveUpAfter(ms), naming `what`.
async function waitUntil(check, what, ms = 15000) {
  const end = Date.now() + giveUpAfter(ms);
  while (!(await check())) {
    if (Date.now() >= end) throw new Error('timed out waiting ' + giveUpAfter(ms) + ' ms for ' + what);
    await sleep(20);
  }
}

// Runs the test body; anything it throws is reported as {failure}. Views
// still open at the end are destroyed, so the runtime can end.
function runTest(body) {
  body().then((value) => report(value === undefined ? {done: true} : value),
      (error) => report({failure: String(error && error.stack || error)}))
      .finally(() => {
        for (const view of openViews) view.destroy().catch(() => {});
      });
}
