'use strict';
// Drives "ApiClientCxx" the way the application's bundle does, against the
// peers the test started (env: VX_HTTP, VX_DNS, VX_SILENT_DNS, VX_BACKEND,
// VX_BACKEND_DOMAIN, VX_STATE), and hands what it saw to Report.done.
const crypto = require('crypto');
const fs = require('fs');
const {NativeModules, TurboModuleRegistry, DeviceEventEmitter} = require('react-native');
const api = TurboModuleRegistry.getEnforcing('ApiClientCxx');
const {Report} = NativeModules;

const settle = (promise) => promise.then((value) => ({value}), (error) => ({rejected: error.message}));
const thrown = (f) => {
  try {
    return {value: f()};
  } catch (error) {
    return {thrown: error.message};
  }
};
const sha256 = (buffer) => crypto.createHash('sha256').update(Buffer.from(buffer)).digest('hex');
const env = process.env;

(async () => {
  const out = {};
  const domainEvents = [];
  const networkEvents = [];
  const domainListener = DeviceEventEmitter.addListener('ApiClientDomain', (text) => domainEvents.push(text));
  const network = DeviceEventEmitter.addListener('DnsClientNetworkChanged', (text) => networkEvents.push(JSON.parse(text)));

  // ---- Bad arguments ----
  let deep = {};
  for (let i = 0; i < 1100; ++i) deep = {inner: deep};
  // Options nested 128 levels (the object and 127 arrays), then 129.
  const arrays = (n) => { let v = 0; for (let i = 0; i < n; ++i) v = [v]; return v; };
  const cyclic = {url: env.VX_HTTP + '/small.txt'};
  cyclic.self = cyclic;
  const cyclicTyped = {url: env.VX_HTTP + '/small.txt', body: new Uint8Array(2)};
  cyclicTyped.self = cyclicTyped;
  const cyclicBuffer = {url: env.VX_HTTP + '/small.txt', body: new ArrayBuffer(2)};
  cyclicBuffer.self = cyclicBuffer;
  out.bad = {
    jsonrpcNone: await api.jsonrpcRequest(),
    jsonrpcNull: await api.jsonrpcRequest(null),
    jsonrpcFunction: await api.jsonrpcRequest(() => 1),
    commonParams: await api.commonParamsCommand(5),
    domain: await api.domainCommand(5),
    performNone: await api.performRequest(),
    performText: await api.performRequest('x'),
    performFunction: await api.performRequest(() => 1),
    performTyped: await api.performRequest({url: env.VX_HTTP + '/small.txt', body: new Uint8Array(2)}),
    queryIP: await settle(api.queryIP('x')),
    queryBatch: await settle(api.queryBatch('x', 'y', 1)),
    batchNegative: await settle(api.queryBatch(['udp://' + env.VX_DNS], 'api.vx.test', -1)),
    batchHuge: await settle(api.queryBatch(['udp://' + env.VX_DNS], 'api.vx.test', 2 ** 31)),
    batchNaN: await settle(api.queryBatch(['udp://' + env.VX_DNS], 'api.vx.test', NaN)),
    batchServers: await settle(api.queryBatch(new Array(65).fill('udp://' + env.VX_DNS), 'api.vx.test', 0)),
    resolveNull7: await settle(api.dnsResolve('a.vx.test', false, 0, false, '', 0, 'x')),
    resolveNullLimit: await settle(api.dnsResolve('a.vx.test', false, 0, false, '', 0, null)),
    jsonrpcDeep: await api.jsonrpcRequest(deep),
    performDeep: await api.performRequest(deep),
    performDeepest: await api.performRequest({url: env.VX_HTTP + '/small.txt', x: arrays(127)}),
    performDeeper: await api.performRequest({url: env.VX_HTTP + '/small.txt', x: arrays(128)}),
    cyclicText: thrown(() => JSON.stringify(cyclic)).thrown,
    jsonrpcCyclic: await settle(api.jsonrpcRequest(cyclic)),
    performCyclic: await settle(api.performRequest(cyclic)),
    performCyclicTyped: await settle(api.performRequest(cyclicTyped)),
    performCyclicBuffer: await settle(api.performRequest(cyclicBuffer)),
    bigIntText: thrown(() => JSON.stringify({n: 1n})).thrown,
    jsonrpcBigInt: await settle(api.jsonrpcRequest(1n)),
    performBigInt: await settle(api.performRequest(1n)),
    jsonrpcHoldsBigInt: await settle(api.jsonrpcRequest({n: 1n})),
    performHoldsBigInt: await settle(api.performRequest({url: env.VX_HTTP + '/small.txt', n: 1n})),
    jsonrpcEmpty: await settle(api.jsonrpcRequest({})),
    jsonrpcBuffer: await settle(api.jsonrpcRequest(new ArrayBuffer(2))),
    performEmpty: await settle(api.performRequest({})),
    performBuffer: await settle(api.performRequest(new ArrayBuffer(2))),
    resolveFive: await settle(api.dnsResolve('a.vx.test', false, 0, false, '')),
    withCache: await settle(api.dnsResolveWithCache('a.vx.test', 1)),
    overseasRoute: await settle(api.dnsConfigureOverseasRoute('x')),
    isOverseas: await settle(api.dnsIsOverseasDomain(3)),
    normalizeNone: thrown(() => api.normalizeConfig()),
    normalizeNumber: thrown(() => api.normalizeConfig(5)),
    normalizeOpen: thrown(() => api.normalizeConfig('{')),
  };

  // ---- HTTP: a 1 MiB body up and back, sha256 on both ends ----
  const upload = crypto.randomBytes(1 << 20);
  const body = upload.buffer.slice(upload.byteOffset, upload.byteOffset + upload.length);
  const putOptions = {url: env.VX_HTTP + '/up/blob.bin', method: 'PUT', requestId: 'put-1', body};
  const put = await api.performRequest(putOptions);
  const got = await api.performRequest({url: env.VX_HTTP + '/up/blob.bin', requestId: 'get-1'});
  out.http = {
    putError: put.errorMessage,
    gotError: got.errorMessage,
    putStatus: put.status,
    putHasBody: 'body' in put,
    optionsBodyAfter: putOptions.body === undefined && 'body' in putOptions,
    sentSha: sha256(body),
    gotStatus: got.status,
    gotIsArrayBuffer: got.body instanceof ArrayBuffer,
    gotLength: got.body ? got.body.byteLength : -1,
    gotSha: got.body ? sha256(got.body) : null,
    gotKeys: Object.keys(got),
    cancelNone: await api.cancelRequest(),
    cancelUnknown: await api.cancelRequest('never-started'),
  };

  // ---- HTTP: bodies held otherwise than as an own enumerable member ----
  // Each goes to /up/<name>.bin; the test reads what nginx stored.
  const heldBytes = () => new Uint8Array([0x76, 0x78, 0x21]).buffer;
  const putTo = (name, proto) => Object.assign(Object.create(proto || Object.prototype),
      {url: `${env.VX_HTTP}/up/${name}.bin`, method: 'PUT'});
  const define = (name, descriptor) => Object.defineProperty(putTo(name), 'body', Object.assign({configurable: true}, descriptor));
  let accessorSet = 'never';
  const held = {
    inherited: putTo('inherited', {body: heldBytes()}),
    hidden: define('hidden', {value: heldBytes(), writable: true, enumerable: false}),
    accessor: define('accessor', {get: () => heldBytes(), set: (value) => { accessorSet = value; }, enumerable: true}),
    getterOnly: define('getterOnly', {get: () => heldBytes(), enumerable: false}),
    inheritedTyped: putTo('inheritedTyped', {body: new Uint8Array(3)}),
    hiddenFunction: define('hiddenFunction', {value: () => heldBytes(), writable: true, enumerable: false}),
  };
  out.held = {
    getterOnlyText: thrown(() => { held.getterOnly.body = undefined; }).thrown,
    accessorSet: null,
  };
  for (const [name, options] of Object.entries(held)) {
    const answer = await api.performRequest(options);
    out.held[name] = {status: answer.status, errorCode: answer.errorCode, errorMessage: answer.errorMessage,
                      bodyAfter: options.body === undefined ? 'undefined' : typeof options.body,
                      ownAfter: Object.prototype.hasOwnProperty.call(options, 'body')};
  }
  out.held.accessorSet = accessorSet === undefined ? 'undefined' : String(accessorSet);

  // ---- DNS ----
  const server = 'udp://' + env.VX_DNS;
  const versionBefore = api.getNetworkVersion();
  // Named first: the resolves below save the engine's state there.
  const statePath = api.dnsConfigureStatePath(env.VX_STATE);
  out.dns = {
    statePath,
    queryIP: await settle(api.queryIP(server, 'api.vx.test')),
    queryBatch: await settle(api.queryBatch([server, 7, server], 'api.vx.test', 1)),
    batchMost: await settle(api.queryBatch([server], 'api.vx.test', 16.9)),
    resolve: await settle(api.dnsResolve('api.vx.test', false, 0, false, server, 0)),
    resolveLimited: await settle(api.dnsResolve('api.vx.test', false, 0, false, server, 0, 5000)),
    resolveUndefinedLimit: await settle(api.dnsResolve('api.vx.test', false, 0, false, server, 0, undefined)),
    timedOut: await settle(api.dnsResolve('slow.vx.test', false, 0, false, 'udp://' + env.VX_SILENT_DNS, 0, 200)),
    withCache: await settle(api.dnsResolveWithCache('api.vx.test', 1000, 0)),
    overseasRoute: await settle(api.dnsConfigureOverseasRoute('', '[]')),
    isOverseas: await settle(api.dnsIsOverseasDomain('api.vx.test')),
    stateSaved: fs.existsSync(env.VX_STATE),
    statePathIgnored: api.dnsConfigureStatePath(5),
    clearAll: api.dnsClearAll(),
    stateAfterClear: fs.existsSync(env.VX_STATE),
    afterClear: api.getNetworkVersion() - versionBefore,
    notifyText: api.dnsNotifyNetworkChange('x'),
    afterText: api.getNetworkVersion() - versionBefore,
    notifyNumber: api.dnsNotifyNetworkChange(1),
    afterNumber: api.getNetworkVersion() - versionBefore,
  };

  // ---- Network ----
  const state = await api.getNetworkState();
  out.network = {stateKeys: Object.keys(state), start: api.startNetworkListener(() => {})};
  while (networkEvents.length < 1) await new Promise((resolve) => setTimeout(resolve, 10));
  out.network.startAgain = api.startNetworkListener(() => {
    out.network.secondCalled = true;
  });
  out.network.first = networkEvents[0];
  out.network.stop = api.stopNetworkListener();
  out.network.stopAgain = api.stopNetworkListener();
  network.remove();

  // ---- Backend: client commands, JSON-RPC, environment configuration ----
  const command = async (doc) => JSON.parse(await api.commonParamsCommand(JSON.stringify(doc)));
  out.backend = {
    initialize: await command({op: 'initialize', values: {app: 'vx', lang: 'zh'}}),
    configure: await command({op: 'configureClient', policy: {timeoutMs: 5000, connectTimeoutMs: 5000, transport: 'plain',
      retry: {count: 0, strategy: 'none', delayMs: 0, maxDelayMs: 0, adaptiveTimeout: false},
      prepareCallback: false, persistCallback: false}}),
    rpc: await api.jsonrpcRequest({url: env.VX_BACKEND, method: 'Echo', transport: 'plain', requestId: 'rpc-1',
      params: {b: 2, a: 1, big: 9007199254740993, __proto__: null}}),
    interactive: await api.jsonrpcRequest({url: env.VX_BACKEND, method: 'Echo', transport: 'plain',
      requestClass: 'interactive', params: {}}),
    badClass: await api.jsonrpcRequest({url: env.VX_BACKEND, method: 'Echo', requestClass: 'Interactive', params: {}}),
    // Without a domain directory the managed call has nowhere to go.
    configUnrouted: await api.getConfig(),
    // "start" answers once the first health check is over, so the managed
    // call below finds the stub selected.
    domainStart: await api.domainCommand(JSON.stringify({op: 'start', builtin: [env.VX_BACKEND_DOMAIN],
      initialMode: 'await', timeoutMs: 5000})),
    config: await api.getConfig(),
    normalize: api.normalizeConfig('{"envs":[{"name":"  prod  ","n":1},7],"other":1}'),
  };
  const proto = JSON.parse('{"__proto__":{"x":1},"b":1,"a":2}');
  out.backend.protoRoundTrip = await api.jsonrpcRequest({url: env.VX_BACKEND, method: 'Echo', transport: 'plain', params: proto});
  const echoed = out.backend.protoRoundTrip.result || {};
  out.backend.protoOwn = Object.prototype.hasOwnProperty.call(echoed, '__proto__');
  out.backend.protoPrototype = Object.getPrototypeOf(echoed) === Object.prototype;
  out.backend.echoKeys = Object.keys(echoed);
  out.backend.rpcKeys = Object.keys(out.backend.rpc);
  out.backend.configKeys = Object.keys(out.backend.config);

  // ---- Domain commands and events ----
  out.domain = {
    stepResult: await api.domainCommand(JSON.stringify({op: 'requestStepResult', stepId: 'none', requestId: 'x', result: 1})),
    stop: await api.domainCommand('{"op":"stop"}'),
    notJson: await api.domainCommand('not json'),
    activate: await api.domainCommand('{"op":"nativeDomainActivate"}'),
  };
  out.domainEvents = domainEvents.length;
  domainListener.remove();
  out.stringifyMatches = JSON.stringify(out.backend.rpc) === JSON.stringify(JSON.parse(JSON.stringify(out.backend.rpc)));
  out.lengths = {};
  for (const name of Object.keys(api)) {
    if (typeof api[name] === 'function' && name !== 'getConstants') out.lengths[name] = api[name].length;
  }
  Report.done(out);
})().catch((error) => Report.done({failed: String(error && error.stack)}));
