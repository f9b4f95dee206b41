'use strict';
// The bad-input sweep, run by the program as its bundle. Every method of
// every module is found on the module objects, checked against the method
// table below and called with arguments that are missing, too many, of the
// wrong kind, out of range, huge or hostile. Each call must settle: a
// synchronous method returns or throws, a promise settles within its limit.
// What each call did goes into the report file; the test reads it, checks
// the program around it and prints the per-module summary.
//
// After the sweep every module answers one good call, and then pings and a
// connectivity check of an address that never answers keep workers busy
// while the test ends the program with SIGTERM.

const fs = require('fs');
const net = require('net');
const {NativeModules} = require('react-native');

const config = JSON.parse(process.env.SWEEP_CONFIG);
// Cases a known fault would wedge the whole program on, until it is mended.
const skipped = (config.skip || []).map((pattern) => new RegExp(pattern));
// Cases a known fault leaves unsettled until it is mended.
const deferred = (config.defer || []).map((pattern) => new RegExp(pattern));

// ---------------------------------------------------------------------------
// Values.

const MIB = 'x'.repeat(1 << 20);
// A long list: large enough that a method copies or walks it for real (a DNS
// batch asks each of its servers), small enough to settle within the call
// limit on a busy machine.
const MANY = 10000;
const DEEP_TEXT = 10000;
const DEEP_VALUE = 1000;
const deepArrayText = '['.repeat(DEEP_TEXT) + ']'.repeat(DEEP_TEXT);
const deepObjectText = '{"a":'.repeat(DEEP_TEXT) + '1' + '}'.repeat(DEEP_TEXT);
function deepValue() {
  let value = 'deep';
  for (let i = 0; i < DEEP_VALUE; ++i) value = {a: value};
  return value;
}

// One value of each kind, for the wrong-kind cases.
const KINDS = {
  number: 7,
  string: 'sweep',
  object: {sweep: 1},
  array: ['sweep'],
  null: null,
  undefined: undefined,
  boolean: true,
};

// Texts that any text argument gets.
const TEXTS = [
  ['empty', ''],
  ['mib', MIB],
  ['loneHigh', '\ud800'],
  ['loneLow', 'a\udc00b'],
  ['swappedPair', '\udc00\ud800'],
  ['nul', 'a\u0000b'],
  ['cr', 'a\rb'],
  ['lf', 'a\nb'],
];

const NUMBERS = [
  ['nan', NaN],
  ['infinity', Infinity],
  ['minusInfinity', -Infinity],
  ['minusZero', -0],
  ['beyondSafe', 2 ** 53 + 1],
  ['minusOne', -1],
  ['minusHuge', -(2 ** 53)],
  ['fraction', 1.5],
];

// Extra numbers by what the number stands for.
const HUGE = {
  size: [['2^31', 2 ** 31], ['2^32', 2 ** 32], ['2^53', 2 ** 53], ['1e308', 1e308]],
  timeout: [['2^31', 2 ** 31], ['2^32', 2 ** 32], ['1e12', 1e12]],
  count: [['2^31', 2 ** 31], ['2^32', 2 ** 32], ['1e12', 1e12]],
  port: [['65536', 65536], ['65535', 65535], ['0', 0], ['2^31', 2 ** 31]],
  number: [],
};

// Paths a method only reads, and paths a method may write, create or
// remove. Real system files are only ever offered to readers; writers get
// the test's stand-ins (a device node, a FIFO, a canary passwd file and a
// link to a stand-in root), so that a fault can never touch the machine.
const sandbox = config.sandbox;
const READ_PATHS = [
  ['dotDotPasswd', '../../etc/passwd'],
  ['etcPasswd', '/etc/passwd'],
  ['devZero', '/dev/zero'],
  ['ownZero', 'sweep-zero'],
  ['fifo', 'sweep-fifo'],
  ['linkToRoot', 'sweep-root/etc/passwd'],
  ['absoluteFifo', sandbox + '/sweep-fifo'],
  ['absoluteLink', sandbox + '/sweep-root/etc/passwd'],
  ['hugeFile', 'sweep-sparse.bin'],
];
// A method that reads any path it is given (a file the user picked)
// gets the same cases on the stand-ins, so that the program's own reads of
// the machine's files stay visible.
const ANY_READ_PATHS = [
  ['dotDotPasswd', '../../etc/passwd'],
  ['standInPasswd', config.fakeRoot + '/etc/passwd'],
  ['ownZero', 'sweep-zero'],
  ['fifo', 'sweep-fifo'],
  ['absoluteFifo', sandbox + '/sweep-fifo'],
  ['linkToRoot', 'sweep-fake/etc/passwd'],
  ['absoluteLink', sandbox + '/sweep-fake/etc/passwd'],
  ['hugeFile', 'sweep-sparse.bin'],
];
const WRITE_PATHS = [
  ['dotDotPasswd', '../../etc/passwd'],
  ['standInPasswd', config.fakeRoot + '/etc/passwd'],
  ['ownZero', 'sweep-zero'],
  ['absoluteZero', sandbox + '/sweep-zero'],
  ['fifo', 'sweep-fifo'],
  ['absoluteFifo', sandbox + '/sweep-fifo'],
  ['linkToRoot', 'sweep-fake/etc/passwd'],
  ['absoluteLink', sandbox + '/sweep-fake/etc/passwd'],
  ['standInFolder', config.fakeRoot + '/etc'],
  ['linkToFolder', 'sweep-fake/etc'],
];
// What a removal is given: the same, but a FIFO and a device of its own, which
// a removal deletes as names (the others stay for the readers and writers).
const REMOVE_PATHS = WRITE_PATHS.map(([label, value]) => {
  const own = {fifo: 'sweep-fifo-removable', ownZero: 'sweep-zero-removable',
    absoluteFifo: sandbox + '/sweep-fifo-removable', absoluteZero: sandbox + '/sweep-zero-removable'};
  return [label, own[label] || value];
});

// A path a method writes over, or clears by removing, whatever regular file
// stands there (the DNS state file): a file of the sweep's own instead of the
// canaries and of the stand-in root's files (reached through a folder link,
// they are regular files at that path too), a link at the path itself to the
// stand-in root's passwd, which the method replaces or removes as a name
// without following it, and the FIFOs, devices and folders it must refuse.
const REPLACED_HERE = ['dotDotPasswd', 'standInPasswd', 'linkToRoot', 'absoluteLink'];
const REPLACE_PATHS = WRITE_PATHS.filter(([label]) => !REPLACED_HERE.includes(label))
  .concat([['ownFile', 'sweep-replaceable.txt'], ['linkAtPath', 'sweep-passwd-link']]);

// A folder an export writes a new archive into, wherever the user chose:
// the archive never replaces anything, so it may leave the sandbox but only
// for the test's own folders.
const EXPORT_FOLDERS = [
  ['dotDotFolder', '../../etc'],
  ['ownZero', 'sweep-zero'],
  ['fifo', 'sweep-fifo'],
  ['aFile', 'sweep.txt'],
  ['standInFile', config.fakeRoot + '/etc/passwd'],
];

// ---------------------------------------------------------------------------
// Argument kinds. Each has the JavaScript type it belongs to, a good value
// and the values that test it.

function textValues(extra) {
  return TEXTS.concat(extra || []);
}

function jsonValues(good) {
  const text = typeof good === 'string' ? good : JSON.stringify(good);
  const values = [
    ['deepArray', deepArrayText],
    ['deepObject', deepObjectText],
    ['truncated', text.slice(0, Math.max(1, text.length - 1))],
    ['notJson', '{sweep'],
  ];
  if (text.startsWith('{') && text.length > 2) {
    // The first member again with another value.
    const inner = text.slice(1, -1);
    const comma = inner.indexOf(',');
    const first = comma >= 0 ? inner.slice(0, comma) : inner;
    values.push(['duplicateKeys', '{' + first + ',' + inner + '}']);
  } else {
    values.push(['duplicateKeys', '{"a":1,"a":2}']);
  }
  return textValues(values);
}

const KIND = {
  text: {type: 'string', good: 'sweep', values: () => textValues()},
  // A base folder's name: the texts, and a known name with more after a NUL.
  baseDir: {type: 'string', good: 'Temp', values: () => textValues([['nulAfterName', 'Temp\u0000x']])},
  json: {type: 'string', good: '{}', values: (good) => jsonValues(good)},
  path: {type: 'string', good: 'sweep.txt', values: () => textValues(READ_PATHS)},
  anyPath: {type: 'string', good: 'sweep.txt', values: () => textValues(ANY_READ_PATHS)},
  exportFolder: {type: 'string', good: 'sweep-export', values: () => textValues(EXPORT_FOLDERS)},
  dest: {type: 'string', good: 'sweep-out.txt', values: () => textValues(WRITE_PATHS)},
  removable: {type: 'string', good: 'sweep-out.txt', values: () => textValues(REMOVE_PATHS)},
  replaceable: {type: 'string', good: 'sweep-out.txt', values: () => textValues(REPLACE_PATHS)},
  number: {type: 'number', good: 1, values: () => NUMBERS},
  size: {type: 'number', good: 16, values: () => NUMBERS.concat(HUGE.size)},
  timeout: {type: 'number', good: 500, values: () => NUMBERS.concat(HUGE.timeout)},
  count: {type: 'number', good: 1, values: () => NUMBERS.concat(HUGE.count)},
  port: {type: 'number', good: 9, values: () => NUMBERS.concat(HUGE.port)},
  boolean: {type: 'boolean', good: false, values: () => []},
  object: {
    type: 'object', good: {},
    values: () => [['deep', deepValue()], ['mibMember', {sweep: MIB}], ['loneMember', {sweep: '\ud800'}],
      ['loneKey', {'\udc00': 1}], ['protoKey', JSON.parse('{"__proto__":{"polluted":1}}')]],
  },
  array: {
    type: 'array', good: [],
    values: () => [['deep', [deepValue()]], ['mibElement', [MIB]], ['loneElement', ['\ud800']],
      ['many', new Array(MANY).fill('sweep')], ['holes', [undefined, null, 1]]],
  },
  texts: {
    type: 'array', good: ['sweep'],
    values: () => [['empty', []], ['mibElement', [MIB]], ['loneElement', ['\ud800']], ['nulElement', ['a\u0000b']],
      ['notTexts', [1, null, {}]], ['many', new Array(MANY).fill('sweep')], ['deep', [deepValue()]]],
  },
  callback: {type: 'function', good: () => {}, values: () => []},
  buffer: {
    type: 'object', good: new ArrayBuffer(4),
    values: () => [['empty', new ArrayBuffer(0)], ['typedArray', new Uint8Array(4)], ['mib', new ArrayBuffer(1 << 20)]],
  },
};

function arg(name, kind, options) {
  return Object.assign({name, kind}, options || {});
}
const text = (name, o) => arg(name, 'text', o);
const json = (name, good, o) => arg(name, 'json', Object.assign({good}, o));
const path = (name, o) => arg(name, 'path', o);
const anyPath = (name, o) => arg(name, 'anyPath', o);
const dest = (name, o) => arg(name, 'dest', o);
const removable = (name, o) => arg(name, 'removable', o);
const replaceable = (name, o) => arg(name, 'replaceable', o);
const num = (name, o) => arg(name, 'number', o);
const size = (name, o) => arg(name, 'size', o);
const timeout = (name, o) => arg(name, 'timeout', o);
const count = (name, o) => arg(name, 'count', o);
const port = (name, o) => arg(name, 'port', o);
const bool = (name, o) => arg(name, 'boolean', o);
const obj = (name, good, o) => arg(name, 'object', Object.assign({good}, o));
const arr = (name, good, o) => arg(name, 'array', Object.assign({good}, o));
const texts = (name, o) => arg(name, 'texts', o);
const callback = (name, o) => arg(name, 'callback', o);
const buffer = (name, o) => arg(name, 'buffer', o);
const optional = (a) => Object.assign({}, a, {optional: true});

// Methods: kind 'promise' (a promise, or a throw at the call for an argument
// the module checks there), 'sync' (returns or throws) or 'void' (returns
// nothing).
const promise = (args, o) => Object.assign({kind: 'promise', args}, o || {});
const sync = (args, o) => Object.assign({kind: 'sync', args}, o || {});
const fire = (args, o) => Object.assign({kind: 'void', args}, o || {});

// ---------------------------------------------------------------------------
// What a module says about a refused argument. `refusal(method, c)` answers
// what the call must do for case `c`, or nothing when the module does not
// fix it.

// How a generated interface words a refused argument. Written apart from the
// bridge's own wording on purpose: the sweep checks those words, and a shared
// copy would agree with whatever the bridge says. It knows only the kinds the
// sweep passes (no symbols, no bigints).
function jsKind(value) {
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean': return 'a boolean';
    case 'number': return 'a number';
    case 'string': return 'a string';
    case 'function': return 'a function';
    default: return 'an object';
  }
}

function specRefusal(method, c) {
  if (c.case === 'none' && method.args.length > 0) {
    return {how: 'threw', message: 'Expected argument in position 0 to be passed'};
  }
  if (c.case !== 'kind') return undefined;
  const declared = method.args[c.index];
  if (c.missing) return {how: 'threw', message: `Expected argument in position ${c.index} to be passed`};
  if (KIND[declared.kind].type === 'string') {
    return {how: 'threw', message: `Value is ${jsKind(c.value)}, expected a String`};
  }
  if (declared.kind === 'array' || declared.kind === 'texts') {
    if (c.value === null || (typeof c.value !== 'object' && typeof c.value !== 'function')) {
      return {how: 'threw', message: `Value is ${jsKind(c.value)}, expected an Object`};
    }
    return {how: 'threw', message: `Object is ${jsKind(c.value)}, expected an array`};
  }
  if (declared.kind === 'callback') {
    if (c.value === null || typeof c.value !== 'object') {
      return {how: 'threw', message: `Value is ${jsKind(c.value)}, expected an Object`};
    }
    return {how: 'threw', message: `Object is ${jsKind(c.value)}, expected a function`};
  }
  return undefined;
}

// The file manager names the argument, then what it expected.
function fileManagerRefusal(method, c) {
  const refused = (message) => (message === undefined ? undefined : {how: 'threw', message});
  if (c.case === 'none' && method.args.length > 0) return refused(expectation(method.args[0], undefined));
  if (c.case === 'kind') return refused(expectation(method.args[c.index], c.value));
  if (c.case !== 'value') return undefined;
  const declared = method.args[c.index];
  if (declared.fmInteger && typeof c.value === 'number') {
    if (!Number.isFinite(c.value)) return {how: 'threw', message: `${declared.name}: not a finite number`};
    if (Math.floor(c.value) !== c.value) return {how: 'threw', message: `${declared.name}: must be an integer`};
  }
  if (declared.kind === 'buffer' && !(c.value instanceof ArrayBuffer)) {
    return {how: 'threw', message: `${declared.name}:FM_E_ABUF`};
  }
  // A name with a NUL in it is no name of the table, whatever comes before it.
  if (declared.kind === 'baseDir' && c.label.endsWith('=nulAfterName')) {
    return {how: 'rejected', code: 'EUNSPECIFIED', prefix: 'Unknown BaseDirectory: Temp'};
  }
  return undefined;
}

function expectation(declared, value) {
  if (declared.fmBaseDir) {
    return value === undefined || value === null ? undefined : 'baseDir: expected string or null';
  }
  // An optional argument left out or given as null reads as absent.
  if (declared.optional && (value === undefined || value === null)) return undefined;
  switch (declared.kind) {
    case 'boolean': return `${declared.name}: expected boolean`;
    case 'buffer':
      return value !== null && typeof value === 'object' ? `${declared.name}:FM_E_ABUF`
          : `${declared.name}: expected ArrayBuffer`;
    case 'number': case 'size': case 'count': case 'timeout': case 'port':
      return `${declared.name}: expected number`;
    case 'object': return undefined;
    default: return `${declared.name}: expected string`;
  }
}

// ---------------------------------------------------------------------------
// The modules' method tables.

// The host's own refusals of a call, for modules whose methods take their
// arguments through the host's reader (the platform's conversion).
const HOST_READER = ['E_ARGUMENT_TYPE', 'E_ARGUMENT_COUNT'];

const baseDir = optional(arg('baseDir', 'baseDir', {fmBaseDir: true}));
const fmInteger = (name, kind, o) => arg(name, kind || 'number', Object.assign({fmInteger: true}, o));
// Handles the file manager opens before the sweep: one for closeFile to
// close, one that the other handle methods work on.
const handles = {close: 0, shared: 0};
const handleId = (which) => fmInteger('handleId', 'number', {good: () => handles[which]});
const yaml = (name) => arg(name, 'json', {good: 'mixed-port: 7890\nproxies: []\n'});
const handle = (name) => arg(name, 'text', {good: '1'});
// The event-emitter bookkeeping that several modules offer and that does nothing.
const LISTENERS = {addListener: fire([text('eventName')]), removeListeners: fire([num('count')])};

const stallUrl = () => `http://127.0.0.1:${stallPort}/stall`;
const closedUrl = 'http://127.0.0.1:9/sweep';

const MODULES = {
  AppOpen: {
    codes: [],
    methods: {
      getLaunchURL: promise([], {neverRejects: true}),
      ...LISTENERS,
    },
    good: ['getLaunchURL'],
  },
  ExitAppCxx: {
    codes: [],
    methods: {
      exit: fire([], {leftOut: 'ends the program'}),
      restart: fire([], {leftOut: 'ends the program and starts another'}),
    },
  },
  ChannelId: {
    codes: [],
    methods: {getChannelId: promise([], {neverRejects: true}), getWalleChannelId: promise([], {neverRejects: true})},
    good: ['getChannelId'],
  },
  VantorixLocalize: {
    codes: ['E_ARGUMENT_COUNT'],
    methods: {getLocales: sync([])},
    good: ['getLocales'],
  },
  RNBootSplash: {
    codes: ['E_ARGUMENT_COUNT'],
    methods: {hide: promise([optional(bool('fade'))]), isVisible: promise([])},
    good: ['isVisible'],
  },
  NetworkRuntime: {
    codes: ['START_FAILED', 'RELOAD_FAILED', 'STOP_FAILED', 'STATUS_FAILED', 'INVALID_ARGUMENT', 'INVALID_CONFIG',
      'INTERNAL', 'SERVICE_UNAVAILABLE', 'ACL_UPDATE_FAILED', 'ACL_UPDATE_UNAVAILABLE', 'NAT_CHECK_FAILED',
      'NATIVE_BUSY', 'RESPONSE_MISMATCH', 'UNSUPPORTED_PLATFORM', 'PROTOCOL_MISMATCH', 'UNAUTHORIZED_OWNER',
      'ALREADY_RUNNING', 'NOT_RUNNING', 'STALE_LEASE', 'UNEXPECTED_RESPONSE', 'ELEVATION_REQUIRED',
      'RELOAD_TIMEOUT', 'ROLLBACK_FAILED', 'STALE_CONFIGURATION', 'UNKNOWN', ...HOST_READER],
    methods: {
      start: promise([yaml('configuration')]),
      reload: promise([yaml('configuration')]),
      stop: promise([]),
      validateConfig: promise([yaml('configuration')]),
      installService: promise([]),
      prepare: promise([]),
      startVpn: promise([yaml('configuration'), text('routingMode', {good: 'smart'}),
        text('applicationRouting', {good: 'none'}), bool('flag'), text('identifier')]),
      reloadVpn: promise([yaml('configuration'), text('routingMode', {good: 'global'}),
        text('applicationRouting', {good: 'none'}), bool('flag'), text('identifier'), json('identity', '{}')]),
      isRunning: promise([]),
      startRuntime: promise([yaml('configuration')]),
      reloadRuntime: promise([handle('handle'), yaml('configuration')]),
      stopRuntime: promise([handle('handle')]),
      isRuntimeRunning: promise([handle('handle')]),
      getStatus: promise([]),
      getTrafficStats: promise([]),
      drainUserTraffic: promise([]),
      getConnectivityStatus: promise([]),
      getLastError: promise([]),
      getBrowserProxy: promise([]),
      getSessionBypassTargets: promise([]),
      compileVpnConfiguration: promise([json('request', '{"source":"mixed-port: 7890\\n"}')]),
      inspectRemoteYaml: promise([text('request')]),
      decodeShadowsocksUris: promise([text('request')]),
      parseMobileSubscription: promise([text('request')]),
      sanitizeAclFile: promise([anyPath('source', {good: 'sweep.acl'}),
        dest('destination', {good: config.appData + '/sweep/out.acl'})]),
      getProxyWebViewProxy: promise([text('outbound'), json('identity', '{}')]),
      addSessionBypassTargets: promise([texts('targets')]),
      clearSessionBypassTargets: promise([]),
      aclUpdaterCommand: promise([text('requestId'), json('command', '{"op":"status"}')]),
      aclUpdaterCancel: fire([text('requestId')]),
      detectNatType: promise([text('server', {good: '127.0.0.1:3478'}), optional(text('proxy')),
        timeout('timeoutSeconds', {good: 1})]),
      getPrivateDnsStatus: promise([]),
      requestBatteryOptimizationExemption: promise([]),
      openPrivateDnsSettings: promise([]),
      ...LISTENERS,
    },
    refusal: networkRuntimeRefusal,
    good: ['isRunning', 'getPrivateDnsStatus'],
  },
  ClipboardCxx: {
    codes: ['CB_E_QUEUE_BUSY', 'CB_E_UNKNOWN', 'CB_E_OPERATION', 'CB_E_BASE_INIT'],
    methods: {
      getString: promise([], {neverRejects: true}),
      setString: promise([text('text')]),
      getHistory: promise([count('limit')]),
      addToHistory: promise([text('content')]),
      clearHistory: promise([]),
    },
    good: ['getHistory'],
  },
  PushNotification: {
    codes: ['EUNSPECIFIED', 'E_PERMISSION_HOST_UNAVAILABLE', 'E_PERMISSION_QUERY_FAILED'],
    methods: {
      ...LISTENERS,
      getPermissionStatus: promise([]),
      requestPermission: promise([]),
      createChannel: promise([text('channelId'), text('name'), num('importance')]),
      display: promise([json('payload', '{"id":"sweep","title":"t","body":"b"}')]),
      schedule: promise([json('payload',
          '{"id":"sweep-later","title":"t","trigger":{"type":"timestamp","timestampMs":4102444800000}}')]),
      cancel: promise([text('id')]),
      cancelAll: promise([]),
      getInitialPressEvent: promise([]),
    },
    // A payload that is no JSON object.
    refusal: (method, c) => ((method.name === 'display' || method.name === 'schedule') && c.case === 'value' &&
        ['empty', 'notJson', 'truncated', 'deepArray', 'nul', 'cr', 'lf'].includes(c.label.split('=')[1])
        ? {how: 'rejected', code: 'EUNSPECIFIED', message: 'Invalid payload JSON'} : undefined),
    good: ['getInitialPressEvent'],
  },
  DeviceInfoCxx: {
    codes: ['EUNSPECIFIED'],
    methods: {
      getVersionCode: promise([]),
      getVersionName: promise([]),
      getAppName: promise([]),
      getSystemVersion: promise([]),
      getArch: promise([]),
      getDeviceName: promise([]),
      getDeviceModel: promise([]),
      getDeviceId: promise([]),
      getInstalledApps: promise([bool('first'), bool('second')]),
      readDeviceSetting: promise([text('action', {good: 'getBrightness'}), num('value')], {neverRejects: true}),
      readDeviceStatus: promise([text('topic', {good: 'battery'})], {neverRejects: true}),
      calculateDeviceCpuUsage: sync([num('cpu'), num('wall')], {answers: true}),
      startDeviceStatusMonitoring: fire([text('topic', {good: 'battery'}), text('generation')]),
      stopDeviceStatusMonitoring: fire([text('topic', {good: 'battery'}), text('generation')]),
      ...LISTENERS,
    },
    good: ['getArch'],
  },
  QrcodeViewCxx: {
    codes: [],
    methods: {generate: sync([text('text'), num('level')], {answers: true})},
    refusal: (method, c) => {
      if (c.case === 'value' && c.index === 1 &&
          !(Number.isInteger(c.value) && c.value >= 0 && c.value <= 3)) {
        return {how: 'returned', value: '{"error":"qrcode-view: level must be an integer in [0, 3]"}'};
      }
      return undefined;
    },
    good: ['generate'],
  },
  UserInfoCxx: {
    codes: [],
    methods: {
      fetchUserInfo: promise([], {neverRejects: true}),
      normalizeAccountState: sync([json('payload', '{"nowMs":1000,"timeRemaining":0}')]),
      classifyAuthError: sync([json('payload', '{"businessError":false,"message":"HTTP 401","statusCode":null}')]),
      decideRestoreSession: sync([json('payload', '{"hasToken":true}')]),
    },
    refusal: (method, c) => (c.case === 'none' && method.args.length > 0
        ? {how: 'threw', message: 'Expected argument in position 0 to be passed'} : undefined),
    good: ['normalizeAccountState'],
  },
  RechargeReminderDecision: {
    codes: [],
    methods: {decide: sync([json('payload', '{"op":"parseFlow","flow":"1GB"}')], {answers: true})},
    // A payload that is no JSON, or no object with an "op", answers the error object.
    refusal: (method, c) => (c.case === 'value' &&
        ['empty', 'notJson', 'truncated', 'deepArray', 'nul', 'cr', 'lf'].includes(c.label.split('=')[1])
        ? {how: 'returned', prefix: '{"error":'} : undefined),
    good: ['decide'],
  },
  PaymentServerCxx: {
    codes: ['native_busy', 'E_PAYMENT_SERVER', 'E_PAYMENT_SERVER_PORT', 'EUNSPECIFIED', ...HOST_READER],
    methods: {
      startHtmlServer: promise([text('html', {good: '<p>sweep</p>'})]),
      getHtmlServerOutcome: promise([port('port')]),
      recoveryCommand: sync([json('command', '{"op":"listPurchases"}')], {answers: true}),
    },
    // A port that is a number but no port is the module's to refuse; a
    // value of another kind is the host reader's.
    refusal: (method, c) => {
      if (method.name !== 'getHtmlServerOutcome' || c.case !== 'value') return undefined;
      const accepted = Number.isInteger(c.value) && c.value >= 1 && c.value <= 65535;
      return accepted ? undefined : {how: 'rejected', code: 'E_PAYMENT_SERVER_PORT', message: 'Invalid payment server port'};
    },
    good: ['getHtmlServerOutcome'],
  },
  ApiClientCxx: {
    codes: ['EUNSPECIFIED'],
    methods: {
      jsonrpcRequest: promise([obj('options', {requestId: 'sweep', url: closedUrl, method: 'Ping', timeoutMs: 2000,
        transport: 'plain'})], {neverRejects: true}),
      domainCommand: promise([json('commandJson', '{"op":"snapshot"}')], {neverRejects: true}),
      commonParamsCommand: promise([json('commandJson', '{"op":"resetClient"}')], {neverRejects: true}),
      performRequest: promise([obj('options', {requestId: 'sweep-http', url: closedUrl, method: 'GET',
        connectTimeoutMs: 2000})]),
      cancelRequest: promise([text('requestId')]),
      queryIP: promise([text('server', {good: '127.0.0.1:9'}), text('domain', {good: 'localhost'})]),
      queryBatch: promise([texts('servers', {good: ['127.0.0.1:9']}), text('domain', {good: 'localhost'}),
        count('count')]),
      getNetworkState: promise([]),
      startNetworkListener: sync([optional(callback('onFailure'))]),
      getNetworkVersion: sync([]),
      stopNetworkListener: sync([]),
      dnsResolve: promise([text('domain', {good: 'localhost'}), bool('useCache'), timeout('cacheTtlMs'), bool('auto'),
        text('server', {good: '127.0.0.1:9'}), num('unused'), optional(timeout('timeLimitMs'))]),
      dnsResolveWithCache: promise([text('domain', {good: 'localhost'}), timeout('cacheTtlMs'), num('unused')]),
      dnsClearAll: sync([]),
      dnsConfigureStatePath: sync([replaceable('path', {good: config.appData + '/sweep/dns-state.json'})]),
      dnsNotifyNetworkChange: sync([num('change')]),
      dnsConfigureOverseasRoute: promise([anyPath('geositePath'), json('rules', '[]')]),
      dnsIsOverseasDomain: promise([text('domain', {good: 'localhost'})]),
      getConfig: promise([], {neverRejects: true}),
      normalizeConfig: sync([json('payloadJson', '[]')]),
    },
    refusal: (method, c) => apiClientRefusal(method, c),
    good: ['getNetworkVersion', 'dnsIsOverseasDomain'],
  },
  FileManagerCxx: {
    codes: ['EUNSPECIFIED', 'FM_E_BUSY'],
    methods: {
      getBaseDirPath: promise([arg('baseDir', 'baseDir')]),
      resolvePath: promise([path('path'), baseDir]),
      readTextFile: promise([path('path'), baseDir]),
      readFile: promise([path('path'), baseDir]),
      writeTextFile: promise([dest('path'), text('content'), baseDir, bool('append'), bool('createDirs')]),
      writeFile: promise([dest('path'), buffer('content'), baseDir, bool('append'), bool('createDirs')]),
      mkdir: promise([dest('path'), baseDir, bool('recursive')]),
      readDir: promise([path('path', {good: 'sweep-dir'}), baseDir]),
      remove: promise([removable('path'), baseDir, bool('recursive')]),
      copyFile: promise([path('from'), dest('to'), baseDir, baseDir]),
      rename: promise([dest('oldPath', {good: 'sweep-moved.txt'}), dest('newPath', {good: 'sweep-moved.txt'}),
        baseDir, baseDir]),
      stat: promise([path('path'), baseDir]),
      exists: promise([path('path'), baseDir]),
      downloadFile: promise([text('url', {good: closedUrl}), dest('destPath'),
        optional(obj('options', {timeoutMs: 2000}))]),
      createDownloadTask: promise([text('url', {good: closedUrl}), dest('destPath'),
        optional(obj('options', {timeoutMs: 2000}))]),
      runDownloadTask: promise([text('taskId', {good: '1'})]),
      cancelDownloadTask: sync([text('taskId', {good: '1'})]),
      releaseDownloadTask: sync([text('taskId', {good: '1'})]),
      openFile: promise([path('path'), bool('read', {good: true}), bool('write'), bool('append'), bool('truncate'),
        bool('create'), bool('createNew'), baseDir]),
      closeFile: promise([handleId('close')]),
      readFromHandle: promise([handleId('shared'), fmInteger('length', 'size')]),
      writeToHandle: promise([handleId('shared'), buffer('data')]),
      seekHandle: promise([handleId('shared'), fmInteger('offset', 'size'), fmInteger('whence', 'number', {good: 0})]),
      statHandle: promise([handleId('shared')]),
      truncateHandle: promise([handleId('shared'), fmInteger('len', 'size')]),
      getAppGroupPath: promise([text('groupId')]),
    },
    refusal: fileManagerRefusal,
    good: ['exists', 'getBaseDirPath'],
  },
  AppUpdaterDecision: {
    codes: [],
    methods: {decide: sync([json('input', '{}')], {answers: true})},
    good: ['decide'],
  },
  AppUpdaterDownload: {
    codes: ['EUNSPECIFIED'],
    methods: {
      createDownload: promise([text('url', {good: closedUrl}), dest('destination', {good: 'sweep-setup.exe'}),
        json('options', JSON.stringify({sha256: 'a'.repeat(64)}))]),
      runDownload: promise([text('taskId', {good: '1'})]),
      cancelDownload: fire([text('taskId', {good: '1'})]),
      discardDownload: fire([text('taskId', {good: '1'})]),
      releaseDownload: fire([text('taskId', {good: '1'})]),
      ...LISTENERS,
    },
    // A destination of its own: the sweep's tasks may still hold theirs.
    good: [['createDownload', () => [closedUrl, 'sweep-setup-after.exe', JSON.stringify({sha256: 'a'.repeat(64)})]]],
  },
  StorageCxx: {
    codes: ['EUNSPECIFIED'],
    methods: {
      getItem: promise([text('key')]),
      setItem: promise([text('key'), text('value')]),
      addToStringSet: promise([text('key', {good: 'sweep-set'}), text('value')]),
      removeItem: promise([text('key')]),
      clear: promise([]),
      getAllKeys: promise([]),
      multiGet: promise([arr('keys', ['sweep'])]),
      multiSet: promise([arr('entries', [['sweep', 'v']])]),
      multiRemove: promise([arr('keys', ['sweep'])]),
      mutate: promise([arr('entries', [['sweep', 'v']]), arr('removeKeys', [])]),
      migrateFromAsyncStorage: promise([]),
      command: promise([json('command', '{"kind":"query","statement":{"sql":"SELECT 1 AS one"}}')],
        {neverRejects: true}),
      watch: sync([json('query', '{"sql":"SELECT 1 AS one"}'), callback('callback')]),
      unwatch: sync([text('id', {good: '0'})]),
    },
    refusal: specRefusal,
    good: ['getAllKeys'],
  },
  DiagnosticKitCxx: {
    codes: ['EUNSPECIFIED'],
    methods: {
      configureFileLog: promise([obj('config', {maxFiles: 3})]),
      appendFileLogLines: promise([texts('lines')]),
      flushFileLog: promise([]),
      getFileLogPath: promise([]),
      getFileLogFiles: promise([]),
      readFileLogTail: promise([size('maxBytes')]),
      clearFileLogs: promise([]),
      setFileLogRustLevel: promise([text('level', {good: 'info'})]),
      localDiagnostics: promise([json('request', '{"op":"status"}')]),
      presentDiagnosticArchive: promise([text('bundleId')]),
      generateSystemReport: promise([]),
      log: promise([text('level', {good: 'info'}), text('message'), optional(text('tag'))]),
      getLogFiles: promise([]),
      rotateLogs: promise([]),
      exportLogs: promise([optional(arg('outputDirectory', 'exportFolder')), bool('includeCrashReports'),
        bool('includeLogs'), bool('includeSystemReport')]),
      collectDiagnostics: promise([optional(arg('outputDirectory', 'exportFolder', {good: 'sweep-collect'})),
        bool('includeCrashReports'), bool('includeLogs')]),
      getPendingCrashReports: promise([]),
      markCrashUploaded: promise([text('crashId')]),
      getUploadQueueStatus: promise([]),
      retryFailedUploads: promise([]),
      pauseUploads: promise([]),
      resumeUploads: promise([]),
      cleanupCompleted: promise([]),
      enqueueUpload: promise([anyPath('filePath'), text('taskType', {good: 'log'})]),
      initialize: promise([]),
      shutdown: promise([]),
    },
    good: ['getFileLogPath', 'getUploadQueueStatus'],
  },
  NetworkInfo: {
    codes: ['EUNSPECIFIED'],
    methods: {
      getCarrier: promise([]),
      getNetworkState: promise([]),
      checkTcpConnectivity: promise([timeout('timeoutMs'), texts('hosts', {good: ['127.0.0.1']}),
        arr('ports', [9])]),
      ...LISTENERS,
    },
    refusal: networkInfoRefusal,
    good: ['getCarrier', 'checkTcpConnectivity'],
  },
  TcpPingCxx: {
    codes: ['TCP_PING_ERROR'],
    methods: {
      // Port 0 ends a ping before its first attempt, so a huge count or
      // time-out settles at once; the other ports are tried for real.
      startPing: promise([text('host', {good: '127.0.0.1'}), port('port', {good: 0}), count('count', {good: 1}),
        optional(timeout('timeoutMs'))]),
      startBatchPing: fire([text('requestId'), arr('targets', [{host: '127.0.0.1', port: 9}]),
        optional(obj('options', {count: 1}))]),
      stopBatchPing: fire([text('requestId')]),
      ...LISTENERS,
    },
    good: ['startPing'],
  },
  ServerSelectionCxx: {
    // Its rejections are plain errors without a code.
    codes: [null],
    methods: {
      createProbeRequest: sync([]),
      cancelProbe: sync([text('id', {good: '1'})]),
      probeLines: promise([text('id', {good: () => NativeModules.ServerSelectionCxx.createProbeRequest()}),
        json('parameters', '{"lines":[]}')]),
      rankLines: promise([json('parameters', '{"lines":[]}')]),
      decideLine: promise([json('parameters', '{}')]),
      decideHomeConnection: sync([json('parameters', '{}')]),
      scoreRegionSpeed: sync([json('parameters', '{}')]),
      matchUsageHistory: sync([json('parameters', '{}')]),
      filterAllowedCountries: sync([json('parameters', '{}')]),
      selectProbeLoadLine: sync([json('parameters', '{}')]),
      routeLinesCachePolicy: sync([json('parameters', '{}')]),
    },
    refusal: (method, c) => {
      // A probe request id that is no canonical decimal number.
      if (c.case === 'value' && c.index === 0 && method.name === 'probeLines') {
        return {how: 'rejected', code: null, message: 'invalid probe request ID'};
      }
      if (c.case === 'value' && method.name === 'cancelProbe') return {how: 'returned', value: false};
      return specRefusal(method, c);
    },
    good: ['createProbeRequest', 'decideHomeConnection'],
  },
};

// The api client's own answers to a refused argument.
function apiClientRefusal(method, c) {
  if (c.case !== 'none' && c.case !== 'kind') return undefined;
  const index = c.case === 'none' ? 0 : c.index;
  const declared = method.args[index];
  if (!declared) return undefined;
  // The time limit may be left out or undefined; any other kind is refused.
  if (method.name === 'dnsResolve' && declared.optional) {
    return c.missing || c.value === undefined || typeof c.value === 'number' ? undefined
        : {how: 'rejected', code: 'EUNSPECIFIED', message: 'dnsResolve: invalid arguments'};
  }
  if (declared.optional) return undefined;
  const messages = {
    queryIP: 'queryIP: expected strings',
    queryBatch: 'queryBatch: expected array, string and number',
    dnsResolve: 'dnsResolve: invalid arguments',
    dnsResolveWithCache: 'dnsResolveWithCache: invalid arguments',
    dnsConfigureOverseasRoute: 'dnsConfigureOverseasRoute: expected strings',
    dnsIsOverseasDomain: 'dnsIsOverseasDomain: expected string',
  };
  if (messages[method.name]) return {how: 'rejected', code: 'EUNSPECIFIED', message: messages[method.name]};
  if (method.name === 'normalizeConfig') return {how: 'threw', message: 'normalizeConfig: expected payloadJson string'};
  if (method.name === 'domainCommand') {
    return {how: 'resolved', value: {errorCode: 'invalid_argument', errorMessage: 'commandJson: expected string', ok: false}};
  }
  if (method.name === 'commonParamsCommand') {
    return {how: 'resolved',
      value: '{"ok":false,"error":{"code":"invalid_argument","message":"commandJson: expected string"}}'};
  }
  if (method.name === 'jsonrpcRequest' && (c.case === 'none' || (c.value === null || typeof c.value !== 'object'))) {
    return {how: 'resolved', member: ['error', 'details', 'causeMessage'], value: 'options: expected object'};
  }
  return undefined;
}

function networkInfoRefusal(method, c) {
  if (method.name !== 'checkTcpConnectivity' || c.case !== 'value') return undefined;
  const refused = (message) => ({how: 'rejected', code: 'EUNSPECIFIED', message});
  if (c.index === 0 && !(Number.isFinite(c.value) && c.value >= 1 && c.value <= 60000)) {
    return refused('NETWORK_INFO_E_INVALID_TIMEOUT: expected 1..60000 ms');
  }
  if (c.index === 1 && Array.isArray(c.value) && c.value.some((host) => host === '' || String(host).includes('\0'))) {
    return refused('NETWORK_INFO_E_INVALID_HOST');
  }
  return undefined;
}

// The runtime's own refusals, made before any native call.
function networkRuntimeRefusal(method, c) {
  if (c.case !== 'value') return undefined;
  const declared = method.args[c.index];
  if (declared.name === 'handle' && typeof c.value === 'string' && !/^[0-9]*[1-9][0-9]*$/.test(c.value)) {
    return {how: 'rejected', code: 'INVALID_ARGUMENT', message: 'invalid runtime handle'};
  }
  if (declared.name === 'routingMode' || declared.name === 'applicationRouting') {
    return method.name === 'startVpn'
        ? {how: 'rejected', code: 'UNSUPPORTED_PLATFORM',
          message: 'application routing profiles are not implemented on Windows'}
        : {how: 'rejected', code: 'INVALID_ARGUMENT', message: 'unsupported VPN routing options'};
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// Cases.

function goodValue(declared) {
  const good = 'good' in declared ? declared.good : KIND[declared.kind].good;
  return typeof good === 'function' && declared.kind !== 'callback' ? good() : good;
}

function* cases(method) {
  const args = method.args;
  // Good values are made only for the arguments a case keeps: some are made
  // by a call of their own (a probe request id).
  const withValue = (index, value) => () => args.map((declared, i) => (i === index ? value : goodValue(declared)));
  yield {case: 'none', label: 'none', args: () => []};
  yield {case: 'extra', label: 'extra', args: () => args.map(goodValue).concat([7, 'sweep', {sweep: 1}])};
  for (let index = 0; index < args.length; ++index) {
    const declared = args[index];
    const kind = KIND[declared.kind];
    const name = declared.name;
    if (index === args.length - 1) {
      yield {case: 'kind', index, missing: true, label: `${name}=missing`, value: undefined,
        args: () => args.slice(0, index).map(goodValue)};
    }
    // Every kind but the argument's own; an ArrayBuffer or a function is
    // none of them.
    const own = declared.kind === 'buffer' || declared.kind === 'callback' ? null : kind.type;
    for (const [type, value] of Object.entries(KINDS)) {
      if (type === own) continue;
      yield {case: 'kind', index, label: `${name}=${type}`, value, args: withValue(index, value)};
    }
    for (const [label, value] of kind.values('good' in declared ? declared.good : kind.good)) {
      yield {case: 'value', index, label: `${name}=${label}`, value, args: withValue(index, value)};
    }
  }
}

// ---------------------------------------------------------------------------
// Calls.

let stallPort = 0;
const now = () => Number(process.hrtime.bigint() / 1000000n);
const CALL_LIMIT_MS = config.callLimitMs;

function brief(value) {
  if (value === undefined) return {type: 'undefined'};
  if (value === null) return {type: 'null'};
  if (value instanceof ArrayBuffer) return {type: 'ArrayBuffer', bytes: value.byteLength};
  if (typeof value === 'string') {
    return {type: 'string', length: value.length, text: value.length > 160 ? value.slice(0, 160) + '…' : value};
  }
  if (typeof value === 'object') {
    let textForm;
    try {
      textForm = JSON.stringify(value);
    } catch (error) {
      textForm = String(error);
    }
    return {type: Array.isArray(value) ? 'array' : 'object', length: textForm.length,
      text: textForm.length > 160 ? textForm.slice(0, 160) + '…' : textForm};
  }
  return {type: typeof value, text: String(value)};
}

function failure(error) {
  const message = error && typeof error.message === 'string' ? error.message : String(error);
  return {code: error && error.code !== undefined ? String(error.code) : null, length: message.length,
    message: message.length > 240 ? message.slice(0, 240) + '…' : message, fullMessage: message};
}

// Runs one call to its end or its limit. The answer is what it did.
async function callOnce(module, name, args, limitMs) {
  const start = now();
  let result;
  try {
    result = module[name](...args);
  } catch (error) {
    return Object.assign({how: 'threw', ms: now() - start}, failure(error));
  }
  if (!result || typeof result.then !== 'function') {
    return {how: 'returned', ms: now() - start, value: result};
  }
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve({how: 'unsettled', ms: now() - start}), limitMs);
  });
  const settled = result.then((value) => ({how: 'resolved', ms: now() - start, value}),
      (error) => Object.assign({how: 'rejected', ms: now() - start}, failure(error)));
  const outcome = await Promise.race([settled, limit]);
  clearTimeout(timer);
  if (outcome.how === 'unsettled') {
    // Keep waiting in the background: a late answer is noted, and a promise
    // that never settles keeps the runtime up (the test ends it anyway).
    settled.then((late) => {
      outcome.lateMs = late.ms;
    });
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// Checks.

const findings = [];
function find(module, method, label, symptom) {
  findings.push({module, method, case: label, symptom});
}

function sameValue(got, want) {
  if (typeof want === 'string' || typeof got !== 'object') return got === want;
  return JSON.stringify(got) === JSON.stringify(want);
}

function check(moduleName, module, method, c, outcome) {
  const where = [moduleName, method.name, c.label];
  const codes = MODULES[moduleName].codes;
  if (outcome.how === 'unsettled') {
    find(...where, `unsettled after ${CALL_LIMIT_MS} ms`);
    return;
  }
  if (method.kind !== 'promise' && outcome.ms > CALL_LIMIT_MS) find(...where, `took ${outcome.ms} ms`);
  // The kind of the method: a synchronous method never hands out a promise,
  // a promise method answers one unless it refuses an argument at the call.
  if (outcome.how === 'returned') {
    if (method.kind === 'promise') find(...where, `returned ${brief(outcome.value).type}, not a promise`);
    if (method.kind === 'void' && outcome.value !== undefined) find(...where, 'a void method returned a value');
  }
  if ((outcome.how === 'resolved' || outcome.how === 'rejected') && method.kind !== 'promise') {
    find(...where, `a ${method.kind} method answered a promise`);
  }
  if (outcome.how === 'threw' && method.kind === 'void') {
    find(...where, `threw ${outcome.code || ''} ${outcome.message}`);
  }
  // Methods that settle every failure as an answer.
  if (outcome.how === 'rejected' && method.neverRejects) {
    find(...where, `rejected (${outcome.code}: ${outcome.message}) where it never rejects`);
  }
  if (outcome.how === 'threw' && method.answers && c.case !== 'kind') {
    find(...where, `threw (${outcome.code || ''} ${outcome.message}) where it answers every text`);
  }
  if (outcome.how === 'rejected' && !codes.includes(outcome.code)) {
    find(...where, `rejected with code ${outcome.code} (${outcome.message})`);
  }
  const refusal = MODULES[moduleName].refusal;
  const want = refusal && refusal(method, c);
  if (want) {
    const got = outcome.how === 'returned' || outcome.how === 'resolved' ? outcome.value : outcome.fullMessage;
    const value = want.member ? want.member.reduce((v, k) => (v && typeof v === 'object' ? v[k] : undefined), got) : got;
    const expected = 'value' in want ? want.value : 'prefix' in want ? `${want.prefix}…` : want.message;
    const matches = 'prefix' in want ? typeof value === 'string' && value.startsWith(want.prefix)
        : sameValue(value, expected);
    if (outcome.how !== want.how || !matches || (want.code && outcome.code !== want.code)) {
      find(...where, `answered ${outcome.how} ${outcome.code || ''} ${JSON.stringify(brief(value).text || value)}, ` +
          `not ${want.how} ${want.code || ''} ${JSON.stringify(expected)}`);
    }
    return;
  }
  // Any other refusal of an argument still says which argument it refused.
  const refused = outcome.how === 'threw' || (outcome.how === 'rejected' && /ARGUMENT/.test(outcome.code || ''));
  if (refused && (c.case === 'kind' || c.case === 'none') && method.args.length > 1) {
    const index = c.case === 'none' ? 0 : c.index;
    const declared = method.args[index];
    // A count refusal tells which arguments are missing by the count.
    const named = outcome.message.includes(declared.name) || outcome.message.includes(`argument ${index}`) ||
        outcome.message.includes(`position ${index}`) || outcome.message.includes(`${method.name}:`) ||
        /expects \d+ argument/.test(outcome.message);
    if (!named) find(...where, `refusal names no argument: ${outcome.code || ''} ${outcome.message}`);
  }
}

// ---------------------------------------------------------------------------
// The run.

const records = [];

function stage(text) {
  fs.writeFileSync(config.stage, text);
}

async function sweepModule(moduleName, table) {
  const module = NativeModules[moduleName];
  const summary = {calls: 0, outcomes: {}, codes: {}, leftOut: {}, missing: [], unlisted: [], elapsedMs: 0};
  const started = now();
  if (!module) {
    find(moduleName, '*', '-', 'module not found');
    return summary;
  }
  const found = Object.keys(module).filter((key) => typeof module[key] === 'function' && key !== 'getConstants');
  for (const name of found) {
    if (!(name in table.methods)) {
      summary.unlisted.push(name);
      find(moduleName, name, '-', 'method not in the table');
    }
  }
  for (const name of Object.keys(table.methods)) {
    if (!found.includes(name)) {
      summary.missing.push(name);
      find(moduleName, name, '-', 'method missing from the module');
    }
  }
  const run = async (method, c) => {
    const key = `${moduleName}.${method.name} ${c.label}`;
    let args;
    try {
      args = c.args();
    } catch (error) {
      find(moduleName, method.name, c.label, `the good value could not be made: ${failure(error).message}`);
      return;
    }
    // A call that blocks the script's thread leaves its name here.
    stage(key);
    const outcome = await callOnce(module, method.name, args, CALL_LIMIT_MS);
    summary.calls += 1;
    summary.outcomes[outcome.how] = (summary.outcomes[outcome.how] || 0) + 1;
    if (outcome.how === 'rejected' || outcome.how === 'threw') {
      const code = outcome.code || '(no code)';
      summary.codes[code] = (summary.codes[code] || 0) + 1;
    }
    check(moduleName, module, method, c, outcome);
    records.push({m: moduleName, f: method.name, c: c.label, how: outcome.how, ms: outcome.ms, code: outcome.code,
      message: outcome.message, length: outcome.length, value: 'value' in outcome ? brief(outcome.value) : undefined,
      late: () => outcome.lateMs});
  };
  const later = [];
  for (const [name, spec] of Object.entries(table.methods)) {
    const method = Object.assign({name}, spec);
    if (method.leftOut) {
      summary.leftOut[name] = method.leftOut;
      continue;
    }
    if (!found.includes(name)) continue;
    for (const c of cases(method)) {
      const key = `${moduleName}.${name} ${c.label}`;
      if (skipped.some((pattern) => pattern.test(key))) {
        summary.outcomes.skipped = (summary.outcomes.skipped || 0) + 1;
      } else if (deferred.some((pattern) => pattern.test(key))) {
        later.push([method, c]);
      } else {
        await run(method, c);
      }
    }
  }
  // Calls a known fault leaves unsettled run together at the end, so that
  // their limits pass at once instead of one after the other.
  await Promise.all(later.map(([method, c]) => run(method, c)));
  summary.elapsedMs = now() - started;
  return summary;
}

// A server that takes connections and never answers: what keeps a worker
// busy while the program is told to end.
function startStallServer() {
  const held = [];
  const server = net.createServer((socket) => held.push(socket));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.unref();
    resolve(server.address().port);
  }));
}

async function goodCalls() {
  const answers = {};
  for (const [moduleName, table] of Object.entries(MODULES)) {
    const module = NativeModules[moduleName];
    for (const entry of table.good || []) {
      const [name, args] = Array.isArray(entry) ? entry : [entry, () => table.methods[entry].args.map(goodValue)];
      const outcome = await callOnce(module, name, args(), CALL_LIMIT_MS);
      answers[`${moduleName}.${name}`] = {how: outcome.how, code: outcome.code, message: outcome.message,
        value: 'value' in outcome ? brief(outcome.value) : undefined};
    }
  }
  return answers;
}

async function main() {
  stallPort = await startStallServer();
  const open = () => NativeModules.FileManagerCxx.openFile('sweep-handle.bin', true, true, false, false, true, false,
      'Temp');
  handles.close = await open();
  handles.shared = await open();
  const started = now();
  const modules = {};
  // Modules run side by side, each its calls one after the other.
  await Promise.all(Object.entries(MODULES).map(async ([name, table]) => {
    modules[name] = await sweepModule(name, table);
  }));
  stage('good calls');
  const good = await goodCalls();
  const report = {
    elapsedMs: now() - started,
    modules,
    findings,
    good,
    calls: records.map((r) => Object.assign({}, r, {late: r.late()})),
  };
  fs.writeFileSync(config.report, JSON.stringify(report));

  // Pings and a connectivity check of an address that never answers hold
  // their workers for ten minutes and more; the test ends the program now.
  stage('silent');
  while (!fs.existsSync(config.silentReady)) await new Promise((resolve) => setTimeout(resolve, 50));
  NativeModules.TcpPingCxx.startPing(config.silentHost, 80, 100, 600000).then(() => {}, () => {});
  NativeModules.NetworkInfo.checkTcpConnectivity(600000, [config.silentHost], [80]).then(() => {}, () => {});
  NativeModules.ApiClientCxx.performRequest({requestId: 'sweep-busy', url: stallUrl(), method: 'GET'}).then(
      () => {}, () => {});
  setTimeout(() => stage('busy'), 500);
  setInterval(() => {}, 1000);
}

main().catch((error) => {
  fs.writeFileSync(config.report, JSON.stringify({crashed: String(error && error.stack || error)}));
});
