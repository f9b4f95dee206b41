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

// A module's rejection, as the host's promise type hands it over: an Error
// with its code and an empty "userInfo" object. A plain error (no code) is
// one a module made itself, and carries its message alone.
function rejectionError(code, message) {
  const error = nativeError(code, message);
  if (code) error.userInfo = {};
  return error;
}

const pending = new Map();    // call id -> {resolve, reject}
const callbacks = new Map();  // callback id -> function
const listeners = new Map();  // event name -> Set of functions
const viewListeners = new Map();  // view tag -> Map of event name -> Set of functions
let nextCallId = 1;
let nextCallbackId = 1;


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

let channelReferenced = true;  // as a new socket is
function updateLiveness() {
  const live = pending.size > 0 || callbacks.size > 0 || listenerTotal() > 0 || viewListenerTotal() > 0;
  if (live === channelReferenced) return;
  channelReferenced = live;
  if (live) channel.ref();
  else channel.unref();
}

// Frames, both ways (bridge_protocol.h): a 24-byte header of six u32 words
// (magic, id low and high, message, arguments and binary lengths), then the
// message JSON, the arguments' JSON texts and the ArrayBuffers' bytes, which
// JSON holds as {"\u0000ab":[offset,length]}.
const MAGIC = 0x31425856;
const HEADER_SIZE = 24;
const BUFFER_TAG = '\u0000ab';
// A long string from the host crosses the same way, as bytes in the form
// named beside its place ("latin1" for ASCII, else "utf16le").
const TEXT_TAG = '\u0000tx';
// A frame longer than the host reads at once goes as parts: a header of six
// u32 words (the part magic, the id low and high, the part's length, 1 on the
// last part, 0), then the next piece of the frame, its own header included.
const PART_MAGIC = 0x50425856;
const FRAME_LIMIT = 16 * 1024 * 1024;
// The most one frame carries, header included: what one Buffer holds, and
// what the header's 32-bit lengths can name.
const FRAME_MAX = Math.min(require('buffer').constants.MAX_LENGTH, 2 ** 32);

// JSON.stringify writes a lone surrogate as an escape the host's reader
// refuses; it crosses as U+FFFD, as the runtime's own text conversion to
// UTF-8 makes it. An escaped backslash is matched first, so "\\ud800" (a
// backslash, then letters) is left alone.
const LONE_SURROGATE = /\\\\|\\ud[89a-f][0-9a-f]{2}/g;
function wellFormed(text) {
  if (text.indexOf('\\ud') < 0) return text;
  return text.replace(LONE_SURROGATE, (match) => (match.length === 2 ? match : '\\ufffd'));
}

// The ArrayBuffers met while one frame's JSON is written, in block order.
let frameBuffers = [];
let frameBufferBytes = 0;
function tagBuffers(key, value) {
  if (!(value instanceof ArrayBuffer)) return value;
  frameBuffers.push(value);
  const place = {[BUFFER_TAG]: [frameBufferBytes, value.byteLength]};
  frameBufferBytes += value.byteLength;
  return place;
}

// The start of a call's message up to its argument lengths, made once per
// method: a call that carries no function and no ArrayBuffer has the rest
// appended, as JSON.stringify would write it.
function callHeadOf(module, method) {
  const prefix = wellFormed(JSON.stringify({t: 'call', m: module, f: method})).slice(0, -1) + ',"al":[';
  return {prefix, bytes: Buffer.byteLength(prefix)};
}

function frameBytes(id, message, texts, callHead) {
  let head;
  let messageBytes;
  if (callHead !== undefined && message.bin === undefined && message.fn === undefined && message.uf === undefined &&
      message.tk === undefined) {
    const rest = message.al.join(',') + ']}';
    head = callHead.prefix + rest;
    messageBytes = callHead.bytes + rest.length;
  } else {
    // Only a view request's message holds values of the bundle's.
    head = wellFormed(message.t === 'view' ? JSON.stringify(message, tagBuffers) : JSON.stringify(message));
    messageBytes = Buffer.byteLength(head);
  }
  let argumentBytes = 0;
  for (const length of message.al || []) argumentBytes += length;
  const size = HEADER_SIZE + messageBytes + argumentBytes + frameBufferBytes;
  if (size > FRAME_MAX) {
    throw nativeError('E_CALL_TOO_LARGE', `call of ${size} bytes is longer than one frame can carry (${FRAME_MAX} bytes)`);
  }
  const frame = Buffer.allocUnsafe(size);
  frame.writeUInt32LE(MAGIC, 0);
  frame.writeUInt32LE(id % 0x100000000, 4);
  frame.writeUInt32LE(Math.floor(id / 0x100000000), 8);
  frame.writeUInt32LE(messageBytes, 12);
  frame.writeUInt32LE(argumentBytes, 16);
  frame.writeUInt32LE(frameBufferBytes, 20);
  let offset = HEADER_SIZE + frame.write(head, HEADER_SIZE);
  for (const text of texts) if (text.length > 0) offset += frame.write(text, offset);
  // Copied now: the bundle may change its buffer once the call has returned.
  for (const buffer of frameBuffers) {
    frame.set(new Uint8Array(buffer), offset);
    offset += buffer.byteLength;
  }
  return frame;
}

// What an argument JSON cannot write goes to the method as that argument's
// fault: the text of the error writing it threw.
function describeFault(error) {
  try {
    return String(error !== null && typeof error === 'object' && 'message' in error ? error.message : error);
  } catch (ignored) {
    return '';
  }
}

// A value's JSON text in a member's place, ArrayBuffers tagged, or nothing
// for one JSON cannot write (a BigInt, a cyclic object) or leaves out (a
// function, undefined). The method reads the member's kind as the bundle
// holds it: an object JSON writes as something else (a Date, a boxed
// String or Number, a toJSON giving a text) crosses as an empty object, so
// a Date among the headers is no text header.
function memberJson(value) {
  const buffers = frameBuffers.length;
  const bufferBytes = frameBufferBytes;
  try {
    const json = JSON.stringify(value, tagBuffers);
    if (value === null || typeof value !== 'object') return json;
    return json !== undefined && (json[0] === '{' || json[0] === '[') ? json : '{}';
  } catch (ignored) {
    frameBuffers.length = buffers;
    frameBufferBytes = bufferBytes;
    return undefined;
  }
}

// An argument a method reads only for some members ("reads") is sent as
// those members alone, each read as the method reads it: present when `in`
// finds it, own or inherited, its value what one property access reads (a
// getter runs), so a member JSON.stringify would leave out still reaches
// the method, and one the method does not read cannot make the argument
// unwritable. A member read as a list of names is, when it holds an object,
// its enumerable names, own and inherited, in the order for...in gives,
// each with its value; a value JSON cannot write is left out. A read that
// throws is the argument's fault, which the method answers in its turn.
// The argument's text, or undefined for an argument not read so.
function readMembersText(reads, index, value) {
  if (!Array.isArray(reads) || !isObject(value)) return undefined;
  let members;
  for (const [position, member, listed] of reads) {
    if (position !== index) continue;
    if (members === undefined) members = [];
    if (!(member in value)) continue;
    const inner = value[member];
    let json;
    if (listed && isObject(inner)) {
      const names = [];
      for (const name in inner) {
        const entry = memberJson(inner[name]);
        if (entry !== undefined) names.push(`${JSON.stringify(name)}:${entry}`);
      }
      json = `{${names.join(',')}}`;
    } else {
      json = memberJson(inner);
    }
    if (json !== undefined) members.push(`${JSON.stringify(member)}:${json}`);
  }
  return members === undefined ? undefined : `{${members.join(',')}}`;
}

// The members a method takes out of the argument at `index`, read as the
// method reads them: the object has the member when `in` finds it, own or
// inherited, and its value is what one property access reads (a getter
// runs), so a member JSON.stringify would leave out (inherited, not
// enumerable) still reaches the method. A value the method can take
// (undefined, null, an ArrayBuffer) goes in the argument's text in the
// member's place, and the caller's object then reads the member as
// undefined, set before the rest is written, as the method takes it before
// it writes the rest; a set that throws (a getter without a setter, a
// frozen object) is the argument's fault. A value of another kind stops the
// reading there: its member is named beside the argument ("tk"), which the
// method refuses before it looks at anything else.
const NOTHING_HELD = Object.freeze({values: Object.freeze([]), untakable: Object.freeze([])});

function takeMembers(taken, index, value) {
  if (!Array.isArray(taken) || !isObject(value)) return NOTHING_HELD;
  let held = NOTHING_HELD;
  for (const [position, member] of taken) {
    if (position !== index || !(member in value)) continue;
    if (held === NOTHING_HELD) held = {values: [], untakable: []};
    const inner = value[member];
    if (inner !== undefined && inner !== null && !(inner instanceof ArrayBuffer)) {
      held.untakable.push(member);
      break;
    }
    held.values.push([member, inner]);
    value[member] = undefined;
  }
  return held;
}

// The text of an object argument whose taken members were read: JSON.stringify
// of it without those members at its top level, then each one as it was read.
// Only an object's text has a place for them; an array's has none.
function textWithMembers(value, held) {
  const names = new Set(held.values.map(([member]) => member).concat(held.untakable));
  let top;
  let started = false;
  const text = JSON.stringify(value, function replace(key, inner) {
    if (!started) {
      started = true;
      top = inner;
    } else if (this === top && names.has(key)) {
      return undefined;
    }
    return tagBuffers(key, inner);
  });
  if (text === undefined || text[0] !== '{') return text;
  let members = '';
  for (const [member, inner] of held.values) {
    if (inner === undefined) continue;
    members += `,${JSON.stringify(member)}:${JSON.stringify(tagBuffers(member, inner))}`;
  }
  if (members === '') return text;
  return text.length === 2 ? `{${members.slice(1)}}` : text.slice(0, -1) + members + '}';
}

// An argument that cannot be written crosses as its fault: the text of the
// error writing it threw.
function unwritable(message, index, value, error) {
  if (message.uf === undefined) message.uf = {};
  message.uf[index] = describeFault(error);
  // A method tests the kind before it writes the value: an object that
  // cannot be written is still an object, a BigInt is not.
  if (isObject(value)) (message.uo || (message.uo = [])).push(index);
}

// A frame of a call: each argument's own JSON text (an empty one for
// undefined, for a function and for an argument JSON cannot write, whose
// fault the message carries, with whether it is an object), the members of
// it the method takes that hold another kind, and the functions kept under
// callback ids once the frame is made.
function encodeFrame(id, message, args, callHead, members) {
  const taken = members === undefined ? undefined : members.takes;
  const reads = members === undefined ? undefined : members.reads;
  frameBuffers = [];
  frameBufferBytes = 0;
  try {
    const texts = [];
    const lengths = [];
    const functions = [];
    args.forEach((value, index) => {
      let text = '';
      let held = NOTHING_HELD;
      let read;
      let readable = true;
      const buffers = frameBuffers.length;
      const bufferBytes = frameBufferBytes;
      try {
        read = readMembersText(reads, index, value);
        held = takeMembers(taken, index, value);
      } catch (error) {
        frameBuffers.length = buffers;
        frameBufferBytes = bufferBytes;
        readable = false;
        unwritable(message, index, value, error);
      }
      if (!readable) {
        // Nothing of it is sent, a function included.
      } else if (read !== undefined) {
        text = wellFormed(read);
      } else if (typeof value === 'function') {
        functions.push(index);
      } else if (typeof value === 'number' && !Number.isFinite(value)) {
        text = String(value);
      } else if (value !== undefined) {
        try {
          let json;
          if (held !== NOTHING_HELD) json = textWithMembers(value, held);
          else json = typeof value === 'object' ? JSON.stringify(value, tagBuffers) : JSON.stringify(value);
          text = json === undefined ? 'null' : wellFormed(json);
        } catch (error) {
          frameBuffers.length = buffers;
          frameBufferBytes = bufferBytes;
          unwritable(message, index, value, error);
        }
      }
      if (held.untakable.length > 0) {
        if (message.tk === undefined) message.tk = {};
        message.tk[index] = held.untakable;
      }
      texts.push(text);
      lengths.push(text.length === 0 ? 0 : Buffer.byteLength(text));
    });
    if (message.t !== 'view') message.al = lengths;
    if (frameBuffers.length > 0) message.bin = true;
    const callbackIds = [];
    if (functions.length > 0) {
      message.fn = {};
      for (const index of functions) {
        const callbackId = nextCallbackId++;
        message.fn[index] = callbackId;
        callbackIds.push(callbackId);
      }
    }
    // Registered only once the frame exists: a call that cannot be sent
    // keeps nothing alive.
    const frame = frameBytes(id, message, texts, callHead);
    callbackIds.forEach((callbackId, at) => callbacks.set(callbackId, args[functions[at]]));
    return {frame, callbackIds};
  } finally {
    frameBuffers = [];
    frameBufferBytes = 0;
  }
}

// What is written for `frame`: the frame itself, or its parts (headers and
// views of the frame, nothing copied).
function framePieces(id, frame) {
  if (frame.length - HEADER_SIZE <= FRAME_LIMIT) return [frame];
  const pieces = [];
  for (let offset = 0; offset < frame.length; offset += FRAME_LIMIT) {
    const piece = frame.subarray(offset, Math.min(offset + FRAME_LIMIT, frame.length));
    const header = Buffer.alloc(HEADER_SIZE);
    header.writeUInt32LE(PART_MAGIC, 0);
    header.writeUInt32LE(id % 0x100000000, 4);
    header.writeUInt32LE(Math.floor(id / 0x100000000), 8);
    header.writeUInt32LE(piece.length, 12);
    header.writeUInt32LE(offset + piece.length === frame.length ? 1 : 0, 16);
    pieces.push(header, piece);
  }
  return pieces;
}

function send(id, message, args, callHead, members) {
  const encoded = encodeFrame(id, message, args || [], callHead, members);
  const pieces = framePieces(id, encoded.frame);
  if (pieces.length === 1) {
    channel.write(pieces[0]);
  } else {
    channel.cork();
    for (const piece of pieces) channel.write(piece);
    channel.uncork();
  }
  return encoded;
}

// Node copies a string of fewer than this many characters into the
// runtime's heap, which maps fresh pages for each long one and faults every
// page in (about 2 ms a million characters); a string of this length or more
// it keeps in memory allocated as usual, which is reused from one to the next.
const KEPT_STRING_CHARS = 0xFBEE9;
// A text from half that length is made from a run of the block that long and
// cut to its own characters: a slice of a flat string is itself flat, so the
// bundle gets the same text without the faults, holding at most twice its
// memory while it lives. A run that does not fit in the block is not used.
function blockText(buffer, offset, length, form) {
  const width = form === 'utf16le' ? 2 : 1;
  const chars = length / width;
  const run = KEPT_STRING_CHARS * width;
  if (chars >= KEPT_STRING_CHARS / 2 && chars < KEPT_STRING_CHARS && offset + run <= buffer.byteLength) {
    return Buffer.from(buffer, offset, run).toString(form).slice(0, chars);
  }
  return Buffer.from(buffer, offset, length).toString(form);
}

// Puts ArrayBuffers and long strings in the places JSON holds for them. A
// place covering the whole block takes the block itself, which was made for
// this frame alone.
function untagBuffers(value, block) {
  if (value === null || typeof value !== 'object') return value;
  const keys = Object.keys(value);
  if (!Array.isArray(value) && keys.length === 1 && keys[0] === TEXT_TAG) {
    const [offset, length, form] = value[TEXT_TAG];
    return blockText(block.buffer, offset, length, form);
  }
  if (!Array.isArray(value) && keys.length === 1 && keys[0] === BUFFER_TAG) {
    const [offset, length] = value[BUFFER_TAG];
    if (offset === 0 && length === block.byteLength && !block.taken) {
      block.taken = true;
      return block.buffer;
    }
    return block.buffer.slice(offset, offset + length);
  }
  for (const key of keys) {
    const inner = untagBuffers(value[key], block);
    // Plain assignment would call the __proto__ setter for that key.
    if (inner !== value[key]) Object.defineProperty(value, key, {value: inner, enumerable: true, configurable: true, writable: true});
  }
  return value;
}

// A frame from the host: its message with ArrayBuffers in their places.
function readMessage(text, block) {
  const message = JSON.parse(text);
  if (message.bin) untagBuffers(message, {buffer: block || new ArrayBuffer(0), byteLength: block ? block.byteLength : 0, taken: false});
  return message;
}

function readHeader(bytes, offset) {
  if (bytes.readUInt32LE(offset) !== MAGIC) throw new Error('the host sent bytes that are not a frame');
  return {
    id: bytes.readUInt32LE(offset + 4) + bytes.readUInt32LE(offset + 8) * 0x100000000,
    message: bytes.readUInt32LE(offset + 12),
    skip: bytes.readUInt32LE(offset + 16),
    binary: bytes.readUInt32LE(offset + 20),
  };
}

const syncHeader = Buffer.alloc(HEADER_SIZE);

function readSyncExactly(target, length) {
  let got = 0;
  while (got < length) {
    let count;
    try {
      count = fs.readSync(SYNC_FD, target, got, length - got, null);
    } catch (error) {
      if (error.code === 'EAGAIN' || error.code === 'EINTR') continue;
      throw nativeError('E_MODULE_UNAVAILABLE', 'module host is unreachable: ' + error.message);
    }
    if (count === 0) throw nativeError('E_MODULE_UNAVAILABLE', 'module host closed the synchronous channel');
    got += count;
  }
}

function syncRequest(id, message, args, members) {
  const {frame, callbackIds} = encodeFrame(id, message, args || [], undefined, members);
  try {
    for (const piece of framePieces(id, frame)) {
      let offset = 0;
      while (offset < piece.length) offset += fs.writeSync(SYNC_FD, piece, offset, piece.length - offset);
    }
    readSyncExactly(syncHeader, HEADER_SIZE);
    const header = readHeader(syncHeader, 0);
    const body = Buffer.allocUnsafeSlow(header.message + header.skip + header.binary);
    readSyncExactly(body, body.length);
    const blockStart = header.message + header.skip;
    const block = header.binary > 0 ? body.buffer.slice(body.byteOffset + blockStart, body.byteOffset + body.length) : null;
    const answer = readMessage(body.toString('utf8', 0, header.message), block);
    if (!answer.ok) throw nativeError(answer.code, answer.message);
    return answer.v;
  } catch (error) {
    // A refused call may never reach a module, so no release would come.
    for (const callbackId of callbackIds) callbacks.delete(callbackId);
    updateLiveness();
    throw error;
  }
}

// Methods that declare their arguments' kinds ("args") are checked here, as
// a generated interface checks them: a missing or wrong argument throws at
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
  for (const {name: method, kind, args: kinds, length, takes, reads} of description.methods) {
    const members = takes === undefined && reads === undefined ? undefined : {takes, reads};
    if (kind === 'sync') {
      module[method] = (...args) => {
        // A function handed to a synchronous method (a watch's listener) is
        // called later: it keeps the runtime alive until the host releases it.
        const answer = syncRequest(0, {t: 'sync', m: name, f: method}, args, members);
        updateLiveness();
        return answer;
      };
    } else if (kind === 'checked') {
      // The arguments are checked before the promise exists: a refusal
      // throws here, as a TurboModule method throws on the JS thread.
      module[method] = (...args) => {
        const id = nextCallId++;
        let settle;
        const promise = new Promise((resolve, reject) => {
          settle = {resolve, reject};
        });
        pending.set(id, settle);
        updateLiveness();
        try {
          syncRequest(id, {t: 'sync', m: name, f: method}, args, members);
        } catch (error) {
          pending.delete(id);
          updateLiveness();
          throw error;
        }
        return promise;
      };
    } else if (kind === 'promise') {
      const callHead = callHeadOf(name, method);
      module[method] = (...args) => new Promise((resolve, reject) => {
        const id = nextCallId++;
        send(id, {t: 'call', m: name, f: method}, args, callHead, members);
        pending.set(id, {resolve, reject});
        updateLiveness();
      });
    } else {
      const callHead = callHeadOf(name, method);
      module[method] = (...args) => {
        send(0, {t: 'call', m: name, f: method}, args, callHead, members);
        updateLiveness();
      };
    }
    if (Array.isArray(kinds)) {
      const call = module[method];
      module[method] = (...args) => call(...checkedArguments(kinds, args));
    }
    Object.defineProperty(module[method], 'length', {value: typeof length === 'number' ? length : 0, configurable: true});
  }
  return module;
}

const moduleCache = new Map();

function lookupModule(name) {
  if (typeof name !== 'string') return null;
  if (moduleCache.has(name)) return moduleCache.get(name);
  const description = syncRequest(0, {t: 'describe', m: name});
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
    send(id, Object.assign({t: 'view', op}, fields));
    pending.set(id, {resolve, reject});
    updateLiveness();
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

// The application's components by name. The host names its root component
// when it starts the runtime; once the bundle's code has run, the component
// registered under that name is started with the application's initial
// properties (none are set: an empty object). A bundle that registers no
// component at all is a script whose code is its whole run.
const components = new Map();
let rootStarted = false;

function runApplication(name, parameters) {
  if (!components.has(name)) {
    const known = [...components.keys()].map((key) => `"${key}"`).join(', ') || 'none';
    throw nativeError('E_APPLICATION_NOT_REGISTERED',
        `the application "${name}" is not registered (registered: ${known})`);
  }
  const component = components.get(name)();
  const props = parameters && parameters.initialProps !== undefined ? parameters.initialProps : {};
  return component(props);
}

const AppRegistry = Object.freeze({
  registerComponent(name, provider) {
    if (typeof name !== 'string') throw new TypeError('a component is registered under a string');
    if (typeof provider !== 'function') throw new TypeError('a component is registered with a function that gives it');
    components.set(name, provider);
    return name;
  },
  getAppKeys() {
    return [...components.keys()];
  },
  runApplication,
});

function startRoot(name) {
  if (rootStarted || components.size === 0) return;
  rootStarted = true;
  try {
    const started = runApplication(name, {initialProps: {}});
    if (started && typeof started.then === 'function') started.then(undefined, reportRootFailure);
  } catch (error) {
    reportRootFailure(error);
  }
}

function reportRootFailure(error) {
  const code = error && error.code ? `${error.code}: ` : '';
  console.error(`[module host] the root component failed: ${code}${error && error.message ? error.message : error}`);
  process.exitCode = 1;
}

const reactNative = Object.freeze({
  AppRegistry,
  UIManager,
  NativeModules,
  TurboModuleRegistry,
  DeviceEventEmitter,
  NativeEventEmitter,
  Platform: Object.freeze({OS: 'windows', select: (choices) => ('windows' in choices ? choices.windows : choices.default)}),
});

function handle(id, message) {
  switch (message.t) {
    case 'settle': {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      updateLiveness();
      if (message.ok) entry.resolve(message.v);
      else entry.reject(rejectionError(message.code, message.message));
      return;
    }
    case 'cb': {
      const callback = callbacks.get(id);
      if (callback) callback(...message.a);
      return;
    }
    case 'release':
      callbacks.delete(id);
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

// The frame being gathered from the call channel. A frame inside one read
// is read where it lies; a longer one has its message copied into a buffer
// of its own and its binary block read straight into the block's own
// memory, so a large ArrayBuffer is never copied after the kernel's copy.
const scratch = Buffer.allocUnsafe(64 * 1024);
const partialHeader = Buffer.alloc(HEADER_SIZE);
let headerFill = 0;
let current = null;  // {id, message: Buffer, skip, binary, block: Buffer|null, filled, size}

// A block that holds only texts is read into memory kept from one such
// frame to the next: its strings are copied out as the frame is delivered,
// and a fresh block of megabytes would cost its pages anew on every read.
// The memory is let go once no such frame has come for a while.
const KEPT_BLOCK_IDLE_MS = 2000;
const BUFFER_TAG_JSON = JSON.stringify(BUFFER_TAG).slice(1, -1);  // the tag as a message's JSON writes it
let keptBlock = null;
let keptBlockTimer = null;

function textBlock(size) {
  if (keptBlock === null || keptBlock.length < size) {
    // Room past a text for the run its string is made from (see blockText).
    const room = 2 * KEPT_STRING_CHARS + 1;
    keptBlock = Buffer.allocUnsafeSlow(size >= KEPT_STRING_CHARS / 2 ? Math.max(size, room) : size);
  }
  if (keptBlockTimer === null) {
    keptBlockTimer = setTimeout(() => {
      keptBlock = null;
      keptBlockTimer = null;
    }, KEPT_BLOCK_IDLE_MS);
    keptBlockTimer.unref();
  } else {
    keptBlockTimer.refresh();
  }
  return keptBlock.subarray(0, size);
}

// A frame whose values the runtime cannot make (a text past its longest
// string, a block it has no memory for) fails its own call, not the runtime;
// any other such frame is logged and dropped.
function unreadable(id, message, error) {
  const entry = message && message.t === 'settle' ? pending.get(id) : undefined;
  if (!entry) {
    console.error(`[module host] a frame could not be read: ${error.message}`);
    return;
  }
  pending.delete(id);
  updateLiveness();
  entry.reject(nativeError('E_ANSWER_TOO_LARGE', 'the answer cannot be held by the runtime: ' + error.message));
}

function deliver(id, text, block, failure) {
  const message = JSON.parse(text);
  if (failure) return unreadable(id, message, failure);
  try {
    if (message.bin) untagBuffers(message, {buffer: block || new ArrayBuffer(0), byteLength: block ? block.byteLength : 0, taken: false});
  } catch (error) {
    return unreadable(id, message, error);
  }
  handle(id, message);
}

function blockStart(frame) {
  return frame.message.length + frame.skip;
}

// The frame's block, chosen once its message is in: memory of its own when
// the message may place an ArrayBuffer in it (which the bundle then keeps),
// else the kept memory. The tag's text in a message can also be a string
// that holds it; such a frame simply gets a block of its own.
// Null when no memory can be had for it: the rest of the frame is read past
// and its call fails (see unreadable).
function blockOf(frame) {
  if (frame.block === null && frame.failure === null) {
    try {
      frame.block = frame.message.includes(BUFFER_TAG_JSON)
          ? Buffer.allocUnsafeSlow(frame.binary) : textBlock(frame.binary);
    } catch (error) {
      frame.failure = error;
    }
  }
  return frame.block;
}

function readTarget() {
  if (current !== null && current.binary > 0 && current.filled >= blockStart(current)) {
    const block = blockOf(current);
    if (block !== null) return block.subarray(current.filled - blockStart(current));
  }
  return scratch;
}

function finishCurrent() {
  const frame = current;
  current = null;
  const block = frame.binary > 0 ? blockOf(frame) : null;
  deliver(frame.id, frame.message.toString('utf8'), block === null ? null : block.buffer, frame.failure);
}

function onRead(count, buffer) {
  if (buffer === scratch) return onChunk(scratch.subarray(0, count));
  current.filled += count;
  if (current.filled === current.size) finishCurrent();
}

function onChunk(chunk) {
  let offset = 0;
  while (offset < chunk.length) {
    if (current === null) {
      let header;
      if (headerFill === 0 && chunk.length - offset >= HEADER_SIZE) {
        header = readHeader(chunk, offset);
        offset += HEADER_SIZE;
      } else {
        const take = Math.min(HEADER_SIZE - headerFill, chunk.length - offset);
        chunk.copy(partialHeader, headerFill, offset, offset + take);
        headerFill += take;
        offset += take;
        if (headerFill < HEADER_SIZE) return;
        headerFill = 0;
        header = readHeader(partialHeader, 0);
      }
      const size = header.message + header.skip + header.binary;
      if (chunk.length - offset >= size) {
        const start = chunk.byteOffset + offset + header.message + header.skip;
        const block = header.binary > 0 ? chunk.buffer.slice(start, start + header.binary) : null;
        const text = chunk.toString('utf8', offset, offset + header.message);
        offset += size;
        deliver(header.id, text, block);
        continue;
      }
      current = {
        id: header.id,
        message: Buffer.allocUnsafe(header.message),
        skip: header.skip,
        binary: header.binary,
        block: null,
        failure: null,
        filled: 0,
        size,
      };
    }
    const frame = current;
    const end = offset + Math.min(frame.size - frame.filled, chunk.length - offset);
    while (offset < end) {
      const at = frame.filled;
      let part;
      if (at < frame.message.length) {
        part = Math.min(frame.message.length - at, end - offset);
        chunk.copy(frame.message, at, offset, offset + part);
      } else if (at < blockStart(frame)) {
        part = Math.min(blockStart(frame) - at, end - offset);
      } else {
        const block = blockOf(frame);
        part = Math.min(frame.binary - (at - blockStart(frame)), end - offset);
        if (block !== null) chunk.copy(block, at - blockStart(frame), offset, offset + part);
      }
      frame.filled += part;
      offset += part;
    }
    if (frame.filled === frame.size) finishCurrent();
  }
}

// Reads land in memory the frame reader chooses (see readTarget).
const channel = new net.Socket({fd: CALL_FD, readable: true, writable: true,
  onread: {buffer: readTarget, callback: onRead}});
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
const rootComponent = process.argv[3];
if (!bundle) {
  console.error('usage: module_host_bridge.js <bundle> [root component]');
  process.exit(2);
}
require(path.resolve(bundle));
if (rootComponent) startRoot(rootComponent);
