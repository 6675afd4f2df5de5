/*
 * The first start's carry-over of the older apps' web storage.
 *
 * With "?read=<slug>" this page runs in a hidden reader window whose storage is a copy of an older
 * app's profile: it reads local storage and every IndexedDB database into one JSON text and hands
 * it to the shell (qm_carry_put). Without it, it runs in the hub: it has the shell open the
 * readers (qm_carry_plan), takes each app's text (qm_carry_take), adds what the suite does not
 * have yet to the suite's own storage, reports the outcome (qm_carry_done) and moves on to the hub
 * page. Values that JSON cannot hold travel as tagged objects ({"$d": ...}, {"$map": ...}).
 */
const qmCarry = (function() {
'use strict';

const kHandoffDatabase = 'quillmar-handoff';
const kWaitMs = 60000;
const kPollArrivedMs = 50;
const kPollMs = 300;
const kTypedArrays = [
  'Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array',
  'Uint32Array', 'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array',
];
const kTags = ['$u', '$n', '$bi', '$d', '$blob', '$ab', '$ta', '$map', '$set'];

const kind = (value) => Object.prototype.toString.call(value).slice(8, -1);
const own = (object, name) => Object.prototype.hasOwnProperty.call(object, name);

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text) {
  const chars = atob(text);
  const bytes = new Uint8Array(chars.length);
  for (let i = 0; i < chars.length; i++) bytes[i] = chars.charCodeAt(i);
  return bytes;
}

function blobBytes(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

// A stored value as JSON, with tags for what JSON cannot hold.
async function encode(value) {
  if (value === undefined) return {$u: 1};
  if (value === null || typeof value === 'boolean' || typeof value === 'string') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : {$n: String(value)};
  if (typeof value === 'bigint') return {$bi: value.toString()};
  if (Array.isArray(value)) {
    const out = [];
    for (const element of value) out.push(await encode(element));
    return out;
  }
  if (kind(value) === 'Date') return {$d: value.getTime()};
  if (typeof Blob === 'function' && value instanceof Blob) {
    const out = {$blob: toBase64(await blobBytes(value)), type: value.type};
    if (typeof File === 'function' && value instanceof File) {
      out.name = value.name;
      out.lastModified = value.lastModified;
    }
    return out;
  }
  if (kind(value) === 'ArrayBuffer') return {$ab: toBase64(new Uint8Array(value))};
  if (ArrayBuffer.isView(value)) {
    return {
      $ta: value.constructor.name,
      b: toBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)),
    };
  }
  if (kind(value) === 'Map') {
    const pairs = [];
    for (const [key, member] of value) pairs.push([await encode(key), await encode(member)]);
    return {$map: pairs};
  }
  if (kind(value) === 'Set') {
    const members = [];
    for (const member of value) members.push(await encode(member));
    return {$set: members};
  }
  const out = {};
  for (const name of Object.keys(value))
    out[name.startsWith('$') ? '$' + name : name] = await encode(value[name]);
  return out;
}

function decodeView(name, bytes) {
  if (name === 'DataView') return new DataView(bytes.buffer);
  if (kTypedArrays.includes(name)) return new globalThis[name](bytes.buffer);
  return bytes;
}

// The stored value that `encode` wrote.
function decode(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(decode);
  const tag = kTags.find((name) => own(value, name));
  switch (tag) {
    case '$u': return undefined;
    case '$n': return Number(value.$n);
    case '$bi': return BigInt(value.$bi);
    case '$d': return new Date(value.$d);
    case '$blob': {
      const bytes = fromBase64(value.$blob);
      if (own(value, 'name'))
        return new File([bytes], value.name, {type: value.type, lastModified: value.lastModified});
      return new Blob([bytes], {type: value.type});
    }
    case '$ab': return fromBase64(value.$ab).buffer;
    case '$ta': return decodeView(value.$ta, fromBase64(value.b));
    case '$map': return new Map(value.$map.map(([key, member]) => [decode(key), decode(member)]));
    case '$set': return new Set(value.$set.map(decode));
  }
  const out = {};
  for (const name of Object.keys(value))
    out[name.startsWith('$$') ? name.slice(1) : name] = decode(value[name]);
  return out;
}

const failureText = (error) => (error && error.message) || String(error);

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// Opens a database, at `version` when given; `upgrade(db, oldVersion, transaction)` runs when the
// engine asks for one.
function openDatabase(name, version, upgrade) {
  return new Promise((resolve, reject) => {
    const req = version === undefined ? indexedDB.open(name) : indexedDB.open(name, version);
    req.onupgradeneeded = (event) => {
      if (upgrade) upgrade(req.result, event.oldVersion, req.transaction);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error('blocked'));
  });
}

async function listDatabases() {
  if (typeof indexedDB === 'undefined' || typeof indexedDB.databases !== 'function') return [];
  return await indexedDB.databases();
}

async function readStore(db, storeName) {
  const store = db.transaction(storeName, 'readonly').objectStore(storeName);
  const description = {
    name: storeName,
    keyPath: store.keyPath ?? null,
    autoIncrement: store.autoIncrement,
    indexes: Array.from(store.indexNames, (name) => {
      const index = store.index(name);
      return {
        name, keyPath: index.keyPath, unique: index.unique, multiEntry: index.multiEntry,
      };
    }),
  };
  const [keys, values] = await Promise.all([request(store.getAllKeys()), request(store.getAll())]);
  const records = [];
  for (let i = 0; i < keys.length; i++)
    records.push([await encode(keys[i]), await encode(values[i])]);
  return {...description, records};
}

// Everything an older profile keeps: local storage and the IndexedDB databases.
async function readProfile() {
  const ls = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    ls[key] = localStorage.getItem(key);
  }
  const dbs = [];
  for (const info of await listDatabases()) {
    if (!info.name || info.name === kHandoffDatabase) continue;
    const db = await openDatabase(info.name);
    try {
      const stores = [];
      for (const name of Array.from(db.objectStoreNames)) stores.push(await readStore(db, name));
      dbs.push({name: info.name, version: db.version || info.version, stores});
    } finally {
      db.close();
    }
  }
  return {ls, dbs};
}

// Adds an old store's records whose keys the suite's store does not hold yet.
function writeStore(db, oldStore) {
  return new Promise((resolve, reject) => {
    const counts = {added: 0, kept: 0};
    const transaction = db.transaction(oldStore.name, 'readwrite');
    const store = transaction.objectStore(oldStore.name);
    transaction.oncomplete = () => resolve(counts);
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error || new Error('aborted'));
    for (const [encodedKey, encodedValue] of oldStore.records) {
      const key = decode(encodedKey);
      store.count(key).onsuccess = (event) => {
        if (event.target.result > 0) {
          counts.kept++;
          return;
        }
        const value = decode(encodedValue);
        if (store.keyPath === null) store.add(value, key);
        else store.add(value);
        counts.added++;
      };
    }
  });
}

// Creates, in an upgrade, the old stores that the suite's database lacks, with their indexes.
function createMissingStores(db, oldStores) {
  for (const old of oldStores) {
    if (db.objectStoreNames.contains(old.name)) continue;
    const options = {autoIncrement: !!old.autoIncrement};
    if (old.keyPath !== null && old.keyPath !== undefined) options.keyPath = old.keyPath;
    const store = db.createObjectStore(old.name, options);
    for (const index of old.indexes || [])
      store.createIndex(index.name, index.keyPath,
                        {unique: !!index.unique, multiEntry: !!index.multiEntry});
  }
}

// Writes one hand-over into the suite's storage without replacing anything it already has.
async function writeHandover(data) {
  let added = 0;
  let kept = 0;
  for (const [key, value] of Object.entries(data.ls || {})) {
    if (localStorage.getItem(key) === null) {
      localStorage.setItem(key, value);
      added++;
    } else {
      kept++;
    }
  }
  const versions = new Map();
  for (const info of await listDatabases()) versions.set(info.name, info.version);
  const dbs = [];
  for (const old of data.dbs || []) {
    if (old.name === kHandoffDatabase) continue;
    const current = versions.get(old.name);
    // Never past the old version: the apps still open it at the versions they know.
    const db = current === undefined || current < old.version ?
        await openDatabase(old.name, old.version, (db) => createMissingStores(db, old.stores)) :
        await openDatabase(old.name);
    try {
      const outcome = {name: old.name, added: 0, kept: 0, skippedStores: []};
      for (const store of old.stores) {
        if (!db.objectStoreNames.contains(store.name)) {
          outcome.skippedStores.push(store.name);
          continue;
        }
        const counts = await writeStore(db, store);
        outcome.added += counts.added;
        outcome.kept += counts.kept;
      }
      dbs.push(outcome);
    } finally {
      db.close();
    }
  }
  return {ls: added, lsKept: kept, dbs};
}

const invoke = (command, args) => Promise.resolve().then(() => window.__qmInvoke(command, args));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function runReader(slug) {
  let text;
  try {
    text = JSON.stringify(await readProfile());
  } catch (error) {
    text = JSON.stringify({error: failureText(error)});
  }
  await invoke('qm_carry_put', {slug, data: text});
}

async function takeBefore(slug, deadline, arrived) {
  while (Date.now() < deadline) {
    const text = await invoke('qm_carry_take', {slug}).catch(() => null);
    if (typeof text === 'string') return text;
    await sleep(arrived.has(slug) ? kPollArrivedMs : kPollMs);
  }
  return null;
}

async function carryOne(slug, text) {
  try {
    const data = JSON.parse(text);
    if (data !== null && typeof data === 'object' && own(data, 'error'))
      throw new Error(String(data.error));
    const outcome = await writeHandover(data);
    await invoke('qm_carry_done', {slug, ok: true, result: outcome});
  } catch (error) {
    await invoke('qm_carry_done', {slug, ok: false, result: {error: failureText(error)}})
        .catch(() => {});
  }
}

async function runHub(status) {
  const arrived = new Set();
  window.__qmCarry = (slug) => {
    arrived.add(slug);
  };
  let plan = [];
  try {
    plan = await invoke('qm_carry_plan', {});
  } catch (_) {
    plan = [];
  }
  const deadline = Date.now() + kWaitMs;
  for (const slug of Array.isArray(plan) ? plan : []) {
    if (status) status.textContent = slug + '\u2026';
    const text = await takeBefore(slug, deadline, arrived);
    if (text === null) {
      await invoke('qm_carry_done', {slug, ok: false, result: {error: 'timeout'}})
          .catch(() => {});
      continue;
    }
    await carryOne(slug, text);
  }
  location.replace('/index.html');
}

const params = new URLSearchParams(location.search);
const done = params.has('read') ? runReader(params.get('read')) :
                                  runHub(document.getElementById('status'));
return Object.freeze({encode, decode, done});
})();
