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
  error.code = code;
  return error;
}

const pending = new Map();    // call id -> {resolve, reject}
const callbacks = new Map();  // callback id -> function
const listeners = new Map();  // event name -> Set of functions
let nextCallId = 1;
let nextCallbackId = 1;

const channel = new net.Socket({fd: CALL_FD, readable: true, writable: true});
channel.setEncoding('utf8');

function listenerTotal() {
  let total = 0;
  for (const set of listeners.values()) total += set.size;
  return total;
}

function updateLiveness() {
  if (pending.size > 0 || callbacks.size > 0 || listenerTotal() > 0) channel.ref();
  else channel.unref();
}

function send(message) {
  channel.write(JSON.stringify(message) + '\n');
}

function encodeArguments(args) {
  const values = [];
  const functions = {};
  args.forEach((value, index) => {
    if (typeof value === 'function') {
      const id = nextCallbackId++;
      callbacks.set(id, value);
      functions[index] = id;
      values.push(null);
    } else {
      values.push(value === undefined ? null : value);
    }
  });
  return {a: values, fn: functions};
}

const syncBuffer = Buffer.alloc(64 * 1024);

function syncRequest(message) {
  const data = Buffer.from(JSON.stringify(message) + '\n', 'utf8');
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
  return answer.v;
}

function makeModule(name, description) {
  const module = Object.assign({}, description.constants);
  module.getConstants = () => Object.assign({}, description.constants);
  for (const {name: method, kind} of description.methods) {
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

const reactNative = Object.freeze({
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
      if (message.ok) entry.resolve(message.v);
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

let received = '';
channel.on('data', (chunk) => {
  received += chunk;
  let newline;
  while ((newline = received.indexOf('\n')) >= 0) {
    const line = received.slice(0, newline);
    received = received.slice(newline + 1);
    handle(JSON.parse(line));
  }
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
