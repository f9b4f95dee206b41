'use strict';
// Runs the JavaScript bundle under Node.js for the module host. Inside the
// bundle require('react-native') gives NativeModules, TurboModuleRegistry,
// DeviceEventEmitter and NativeEventEmitter, served by the host over two
// inherited sockets: fd 3 carries calls, settlements, callbacks and events;
// fd 4 carries synchronous requests, answered before the bundle goes on.
// The runtime ends once nothing is pending: no unsettled promise, no live
// callback and no event listener keeps the call channel referenced.

const fs = require('fs');
const net = require('net');
const path = require('path');
const Module = require('module');

const CALL_FD = 3;
const SYNC_FD = 4;

function nativeError(code, message) {
  const error = new Error(message);
  if (code) error.code = code;
  return error;
}

const pending = new Map();    // call id -> {resolve, reject}
const callbacks = new Map();  // callback id -> function
const listeners = new Map();  // event name -> Set of functions
const viewListeners = new Map();  // view tag -> Map of event name -> Set of functions
let nextCallId = 1;
let nextCallbackId = 1;

const channel = new net.Socket({fd: CALL_FD, readable: true, writable: true});
channel.setEncoding('utf8');

function listenerTotal() {
  let total = 0;
  for (const set of listeners.values()) total += set.size;
  return total;
}

function viewListenerTotal() {
  let total = 0;
  for (const events of viewListeners.values()) {
    for (const set of events.values()) total += set.size;
  }
  return total;
}

function updateLiveness() {
  if (pending.size > 0 || callbacks.size > 0 || listenerTotal() > 0 || viewListenerTotal() > 0) channel.ref();
  else channel.unref();
}

// An ArrayBuffer nested inside a value crosses as a tagged member, both ways.
const NESTED_BUFFER_TAG = '\u0000ab';

function tagNestedBuffers(key, value) {
  return value instanceof ArrayBuffer ? {[NESTED_BUFFER_TAG]: Buffer.from(value).toString('base64')} : value;
}

function untagNestedBuffers(value) {
  if (value === null || typeof value !== 'object') return value;
  const keys = Object.keys(value);
  if (!Array.isArray(value) && keys.length === 1 && keys[0] === NESTED_BUFFER_TAG) {
    const bytes = Buffer.from(value[NESTED_BUFFER_TAG], 'base64');
    const buffer = new ArrayBuffer(bytes.length);
    new Uint8Array(buffer).set(bytes);
    return buffer;
  }
  for (const key of keys) {
    const inner = untagNestedBuffers(value[key]);
    // Plain assignment would call the __proto__ setter for that key.
    if (inner !== value[key]) Object.defineProperty(value, key, {value: inner, enumerable: true, configurable: true, writable: true});
  }
  return value;
}

function send(message) {
  channel.write(JSON.stringify(message, tagNestedBuffers) + '\n');
}

// Top-level arguments JSON cannot carry travel in "x": an ArrayBuffer as
// base64 (a typed array or a DataView is not one and goes as JSON does), a
// number that is not finite by its name.
function encodeArguments(args) {
  const values = [];
  const functions = {};
  const extended = {};
  args.forEach((value, index) => {
    if (typeof value === 'function') {
      const id = nextCallbackId++;
      callbacks.set(id, value);
      functions[index] = id;
      values.push(null);
    } else if (value instanceof ArrayBuffer) {
      extended[index] = {ab: Buffer.from(value).toString('base64')};
      values.push(null);
    } else if (typeof value === 'number' && !Number.isFinite(value)) {
      extended[index] = {n: String(value)};
      values.push(null);
    } else {
      values.push(value === undefined ? null : value);
    }
  });
  const encoded = {a: values, fn: functions};
  if (Object.keys(extended).length > 0) encoded.x = extended;
  return encoded;
}

// A settled or answered value: base64 with "ab" is a new ArrayBuffer, an
// absent "v" is undefined.
function decodeValue(message) {
  if (message.bin) return untagNestedBuffers(message.v);
  if (!message.ab) return message.v;
  const bytes = Buffer.from(message.v, 'base64');
  const buffer = new ArrayBuffer(bytes.length);
  new Uint8Array(buffer).set(bytes);
  return buffer;
}

const syncBuffer = Buffer.alloc(64 * 1024);

function syncRequest(message) {
  const data = Buffer.from(JSON.stringify(message, tagNestedBuffers) + '\n', 'utf8');
  let offset = 0;
  while (offset < data.length) offset += fs.writeSync(SYNC_FD, data, offset, data.length - offset);
  const chunks = [];
  for (;;) {
    let count;
    try {
      count = fs.readSync(SYNC_FD, syncBuffer, 0, syncBuffer.length, null);
    } catch (error) {
      if (error.code === 'EAGAIN' || error.code === 'EINTR') continue;
      throw nativeError('E_MODULE_UNAVAILABLE', 'module host is unreachable: ' + error.message);
    }
    if (count === 0) throw nativeError('E_MODULE_UNAVAILABLE', 'module host closed the synchronous channel');
    const newline = syncBuffer.subarray(0, count).indexOf(10);
    if (newline >= 0) {
      chunks.push(Buffer.from(syncBuffer.subarray(0, newline)));
      break;
    }
    chunks.push(Buffer.from(syncBuffer.subarray(0, count)));
  }
  const answer = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  if (!answer.ok) throw nativeError(answer.code, answer.message);
  return decodeValue(answer);
}

// Methods that declare their arguments' kinds ("args") are checked here, as
// a generated module spec checks them: a missing or wrong argument throws at
// the call, before anything reaches the host, and arguments past the last
// declared one are dropped.
function kindOf(value) {
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean': return 'a boolean';
    case 'number': return 'a number';
    case 'string': return 'a string';
    case 'symbol': return 'a symbol';
    case 'bigint': return 'a bigint';
    case 'function': return 'a function';
    default: return 'an object';
  }
}

function isObject(value) {
  return value !== null && (typeof value === 'object' || typeof value === 'function');
}

// Each answers the message of a wrong value, or nothing.
const argumentChecks = {
  string: (value) => (typeof value === 'string' ? undefined : `Value is ${kindOf(value)}, expected a String`),
  array: (value) => (!isObject(value) ? `Value is ${kindOf(value)}, expected an Object`
      : Array.isArray(value) ? undefined : `Object is ${kindOf(value)}, expected an array`),
  function: (value) => (!isObject(value) ? `Value is ${kindOf(value)}, expected an Object`
      : typeof value === 'function' ? undefined : `Object is ${kindOf(value)}, expected a function`),
};

function checkedArguments(kinds, args) {
  kinds.forEach((kind, position) => {
    if (args.length <= position) throw new Error(`Expected argument in position ${position} to be passed`);
    const check = argumentChecks[kind];
    const problem = check ? check(args[position]) : undefined;
    if (problem) throw new Error(problem);
  });
  return args.slice(0, kinds.length);
}

// The host's JSON values reach the script through JSON.parse, which makes
// every member an own data property, "__proto__" included. Copies keep that:
// an assignment (Object.assign, spread into an existing object) would set the
// prototype instead.
function ownCopy(source) {
  const copy = {};
  for (const key of Object.keys(source)) {
    Object.defineProperty(copy, key, {value: source[key], enumerable: true, configurable: true, writable: true});
  }
  return copy;
}

function makeModule(name, description) {
  const module = ownCopy(description.constants);
  module.getConstants = () => ownCopy(description.constants);
  for (const {name: method, kind, args: kinds} of description.methods) {
    if (kind === 'sync') {
      module[method] = (...args) => {
        const encoded = encodeArguments(args);
        // A function handed to a synchronous method (a watch's listener) is
        // called later: it keeps the runtime alive until the host releases it.
        updateLiveness();
        try {
          return syncRequest(Object.assign({t: 'sync', m: name, f: method}, encoded));
        } catch (error) {
          // A refused call may never reach a module, so no release would come.
          for (const id of Object.values(encoded.fn)) callbacks.delete(id);
          updateLiveness();
          throw error;
        }
      };
    } else if (kind === 'checked') {
      // The arguments are checked before the promise exists: a refusal
      // throws here, as a TurboModule method throws on the JS thread.
      module[method] = (...args) => {
        const encoded = encodeArguments(args);
        const id = nextCallId++;
        let settle;
        const promise = new Promise((resolve, reject) => {
          settle = {resolve, reject};
        });
        pending.set(id, settle);
        updateLiveness();
        try {
          syncRequest(Object.assign({t: 'sync', id, m: name, f: method}, encoded));
        } catch (error) {
          pending.delete(id);
          for (const callbackId of Object.values(encoded.fn)) callbacks.delete(callbackId);
          updateLiveness();
          throw error;
        }
        return promise;
      };
    } else if (kind === 'promise') {
      module[method] = (...args) => new Promise((resolve, reject) => {
        const encoded = encodeArguments(args);
        const id = nextCallId++;
        pending.set(id, {resolve, reject});
        updateLiveness();
        send(Object.assign({t: 'call', id, m: name, f: method}, encoded));
      });
    } else {
      module[method] = (...args) => {
        const encoded = encodeArguments(args);
        updateLiveness();
        send(Object.assign({t: 'call', id: 0, m: name, f: method}, encoded));
      };
    }
    if (Array.isArray(kinds)) {
      const call = module[method];
      module[method] = (...args) => call(...checkedArguments(kinds, args));
    }
  }
  return module;
}

const moduleCache = new Map();

function lookupModule(name) {
  if (typeof name !== 'string') return null;
  if (moduleCache.has(name)) return moduleCache.get(name);
  const description = syncRequest({t: 'describe', m: name});
  const module = description === null ? null : makeModule(name, description);
  moduleCache.set(name, module);
  return module;
}

const NativeModules = new Proxy({}, {
  get(target, name) {
    const module = lookupModule(name);
    return module === null ? undefined : module;
  },
  has(target, name) {
    return lookupModule(name) !== null;
  },
});

const TurboModuleRegistry = {
  get(name) {
    return lookupModule(name);
  },
  getEnforcing(name) {
    const module = lookupModule(name);
    if (module === null) {
      throw nativeError('E_MODULE_NOT_FOUND',
          `TurboModuleRegistry.getEnforcing(...): '${name}' could not be found.`);
    }
    return module;
  },
};

function addListener(event, listener) {
  if (typeof listener !== 'function') throw new TypeError('listener must be a function');
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (...args) => listener(...args);
  listeners.get(event).add(entry);
  updateLiveness();
  return {
    remove() {
      const set = listeners.get(event);
      if (set && set.delete(entry)) {
        if (set.size === 0) listeners.delete(event);
        updateLiveness();
      }
    },
  };
}

function emit(event, ...args) {
  const set = listeners.get(event);
  if (!set) return;
  for (const listener of [...set]) listener(...args);
}

const DeviceEventEmitter = {
  addListener,
  emit,
  removeAllListeners(event) {
    if (event === undefined) listeners.clear();
    else listeners.delete(event);
    updateLiveness();
  },
  listenerCount(event) {
    const set = listeners.get(event);
    return set ? set.size : 0;
  },
};

class NativeEventEmitter {
  constructor(nativeModule) {
    this.nativeModule = nativeModule;
  }
  addListener(event, listener) {
    if (this.nativeModule && typeof this.nativeModule.addListener === 'function') this.nativeModule.addListener(event);
    const subscription = addListener(event, listener);
    const nativeModule = this.nativeModule;
    return {
      remove() {
        subscription.remove();
        if (nativeModule && typeof nativeModule.removeListeners === 'function') nativeModule.removeListeners(1);
      },
    };
  }
  emit(event, ...args) {
    emit(event, ...args);
  }
  removeAllListeners(event) {
    DeviceEventEmitter.removeAllListeners(event);
  }
  listenerCount(event) {
    return DeviceEventEmitter.listenerCount(event);
  }
}

// Views of the host's view components. A view's tag is chosen here; every
// request answers a promise once the host's UI thread has applied it (a
// command's promise tells whether the component handled it). View events
// reach the listeners added on the view; a view with listeners keeps the
// runtime alive until it is destroyed or they are removed.
let nextViewTag = 1;

function viewRequest(op, fields) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pending.set(id, {resolve, reject});
    updateLiveness();
    send(Object.assign({t: 'view', id, op}, fields));
  });
}

function plainProps(props) {
  if (props === undefined || props === null) return {};
  if (typeof props !== 'object' || Array.isArray(props)) throw new TypeError('view props must be an object');
  return props;
}

function makeView(tag) {
  return Object.freeze({
    tag,
    setProps: (props) => viewRequest('update', {tag, props: plainProps(props)}),
    mount: () => viewRequest('mount', {tag}),
    unmount: () => viewRequest('unmount', {tag}),
    layout: (metrics) => viewRequest('layout', {tag, layout: Object.assign({}, metrics)}),
    command: (command, args) => viewRequest('command', {tag, command: String(command), a: args === undefined ? [] : args})
        .then((answer) => answer.handled),
    addListener(event, listener) {
      if (typeof listener !== 'function') throw new TypeError('listener must be a function');
      if (!viewListeners.has(tag)) viewListeners.set(tag, new Map());
      const events = viewListeners.get(tag);
      if (!events.has(event)) events.set(event, new Set());
      const entry = (payload) => listener(payload);
      events.get(event).add(entry);
      updateLiveness();
      return {
        remove() {
          const set = events.get(event);
          if (set && set.delete(entry)) updateLiveness();
        },
      };
    },
    destroy() {
      viewListeners.delete(tag);
      const done = viewRequest('destroy', {tag});
      updateLiveness();
      return done;
    },
  });
}

const UIManager = Object.freeze({
  // Creates a view of a registered component with its first props; the
  // returned view's `created` settles once the host made it.
  createView(component, props) {
    const tag = nextViewTag++;
    const view = makeView(tag);
    const created = viewRequest('create', {tag, name: String(component), props: plainProps(props)});
    return Object.assign({created}, view);
  },
  dispatchViewManagerCommand(tag, command, args) {
    return viewRequest('command', {tag, command: String(command), a: args === undefined ? [] : args})
        .then((answer) => answer.handled);
  },
});

const reactNative = Object.freeze({
  UIManager,
  NativeModules,
  TurboModuleRegistry,
  DeviceEventEmitter,
  NativeEventEmitter,
  Platform: Object.freeze({OS: 'windows', select: (choices) => ('windows' in choices ? choices.windows : choices.default)}),
});

function handle(message) {
  switch (message.t) {
    case 'settle': {
      const entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      updateLiveness();
      if (message.ok) entry.resolve(decodeValue(message));
      else entry.reject(nativeError(message.code, message.message));
      return;
    }
    case 'cb': {
      const callback = callbacks.get(message.id);
      if (callback) callback(...message.a);
      return;
    }
    case 'release':
      callbacks.delete(message.id);
      updateLiveness();
      return;
    case 'event':
      emit(message.name, message.payload);
      return;
    case 'viewEvent': {
      const events = viewListeners.get(message.tag);
      const set = events && events.get(message.name);
      if (set) for (const listener of [...set]) listener(message.payload);
      return;
    }
    case 'quit':
      process.exit(typeof message.code === 'number' ? message.code : 0);
      return;
    case 'error':
      console.error(`[module host] ${message.code}: ${message.message}`);
      return;
    default:
      console.error(`[module host] unknown message type ${message.t}`);
  }
}

// The pieces of a line still open. Each chunk is searched once for its line
// ends: a megabyte line arrives in many chunks, and searching what came
// before again on each one made such a line cost its size squared.
let unfinished = [];
channel.on('data', (chunk) => {
  let start = 0;
  let newline;
  while ((newline = chunk.indexOf('\n', start)) >= 0) {
    unfinished.push(chunk.slice(start, newline));
    const line = unfinished.join('');
    unfinished = [];
    start = newline + 1;
    handle(JSON.parse(line));
  }
  if (start < chunk.length) unfinished.push(chunk.slice(start));
});
channel.on('end', () => process.exit(0));
channel.on('error', (error) => {
  console.error('[module host] call channel failed: ' + error.message);
  process.exit(1);
});
updateLiveness();

// As in React Native, a rejection nobody handles is a warning, not the end
// of the application.
process.on('unhandledRejection', (reason) => {
  const code = reason && reason.code ? `${reason.code}: ` : '';
  console.warn(`[module host] unhandled promise rejection: ${code}${reason && reason.message ? reason.message : reason}`);
});

const originalLoad = Module._load;
Module._load = function load(request, parent, isMain) {
  if (request === 'react-native') return reactNative;
  return originalLoad.call(this, request, parent, isMain);
};

const bundle = process.argv[2];
if (!bundle) {
  console.error('usage: module_host_bridge.js <bundle>');
  process.exit(2);
}
require(path.resolve(bundle));
