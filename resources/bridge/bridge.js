/*
 * window.quillmarDesktop: the page interface of the Quillmar desktop shell (version 1).
 *
 * Suite pages reach the shell only through this object. Every member that calls the shell
 * returns a Promise. A failure rejects with an Error whose `message` is the shell's whole text
 * and whose `code` is the text's leading "code: " part ("not_allowed", "off", "busy", ...) or
 * "error" when it has none.
 *
 *   version                                 1
 *   info()                                  {app, mobile, name, platform, shell, store, suite,
 *                                            version, windowId}
 *   openDialog({multiple, filters, title})  a list of paths, or null
 *   saveDialog({defaultPath, filters, title})  a path, or null
 *   openFolderDialog({title})               a path, or null
 *   readFile(path)                          a Uint8Array
 *   writeFile(path, bytes)                  undefined; bytes: a Uint8Array, another typed array,
 *                                           a DataView or an ArrayBuffer. Large writes beyond
 *                                           the window's budget of bytes in flight wait their
 *                                           turn, and the bytes are taken when the write starts:
 *                                           change the buffer only once the promise settles
 *                                           (as with asynchronous file writes elsewhere)
 *   stat(path)                              {size, mtime}, or null
 *   listDir(path)                           a list of {name, dir}
 *   launchFiles()                           the paths this window was opened with
 *   onOpenFiles(cb)                         cb(paths) for each list of files the shell is asked
 *                                           to open; lists that came earlier are handed over
 *   account   status() signIn() cancel() signOut() openDevicePage() open() closeWindow()
 *             onChange(cb)                  cb(status) on every change of the account status
 *   cloud     request({method, path, body, contentType})
 *                                           {status, headers, body (a Uint8Array), json()}
 *   links     launch() onOpen(cb)           invite links, one cb(link) call each
 *   windows   open({app, paths, search}) list() focus(id) focusHub() closeSelf()
 *             onChange(cb)                  cb({type, id}) when a window opens, closes or
 *                                           gains focus
 *             launchApps() onLaunchApp(cb)  app slugs from the desktop's shortcuts
 *   control   start() stop() server() newToken() dropSession(id)
 *             onRequest(cb)                 cb(message, session, reply); call reply(answer) once
 *   updates   status() check() setAuto(on)
 *   live      encrypts                      false: the page's live client seals its own frames
 *             transport(kind, {url, app, schema})({open(), message(bytes), close(reason, code)})
 *                                           {send(bytes), close(), connecting}; kind "local" is
 *                                           this window's own session, "join" another host's
 *             session()                     {running, port, addrs, app}
 *             advertise(tag, {app}) unadvertise(tag) browse(tag, ms)
 *                                           tag: a text, or {room}; browse lists {addr, port,
 *                                           app} found within ms (100 to 5000, default 1500)
 *             relay(url, ticket) relayStop()
 *             exportState()                 a Uint8Array; startFrom(bytes) starts from it
 *             signIn(aud)                   {assertion, picture (a Uint8Array or null)}, or null
 *
 * A build has only the members it offers: without sign-in there is no `account` and no `cloud`
 * (and no `live.signIn`); outside the suite there is no `windows`, `control`, `links` or `live`,
 * and without live no `live`. Test for a namespace before using it. Listeners set by on...(cb)
 * replace the previous one; any value that is not a function removes it.
 *
 * Tablet mode (a host with one web view; never on in the desktop shell): apps open as views
 * inside the hub's page. There is no `updates` and no `control`; windows.close(id, {force})
 * closes a view (false while its page cancels "beforeunload"); outside links go to the
 * person's browser and window.open returns null; downloads of blob: and data: links are saved
 * through saveDialog.
 */
(function() {
'use strict';

// ---- flags and installation --------------------------------------------------------------

const rawFlags = window.__qmShellFlags;
const flags = rawFlags !== null && typeof rawFlags === 'object' ? rawFlags : {};
const tablet = flags.mobile === true;

// A second run in the same window object changes nothing.
if ('quillmarDesktop' in window) {
  if (typeof window.__qmDocHooks === 'function') window.__qmDocHooks();
  return;
}

// Sub-frames never get a bridge, except a tablet view inside the hub's page.
let isView = false;
if (window !== window.top) {
  if (!(tablet && window.parent === window.top && topOffersViews())) return;
  isView = true;
}

const invoke = isView ? topInvoke() : window.__qmInvoke;
if (typeof invoke !== 'function') return;

function topOffersViews() {
  try {
    return Boolean(window.top.__qmViews);
  } catch (_) {
    return false;
  }
}

function topInvoke() {
  try {
    return window.top.__qmInvoke;
  } catch (_) {
    return undefined;
  }
}

// ---- calling the shell -------------------------------------------------------------------

const ignore = () => {};

function inv(cmd, args, options) {
  try {
    if (isView && cmd.startsWith('qm_live_')) return invokeAsView(cmd, args, options);
    return Promise.resolve(invoke(cmd, args, options));
  } catch (e) {
    return Promise.reject(e);
  }
}

function call(cmd, args, options) {
  return inv(cmd, args, options).then(undefined, (e) => {
    throw fail(e);
  });
}

// The shell's errors are "code: message" or a bare message; only a lower-case code followed
// by ": " counts, so the framework's own refusals ("Command x not found") are plain errors.
function fail(reason) {
  let text;
  if (typeof reason === 'string') {
    text = reason;
  } else if (reason !== null && reason !== undefined && reason.message) {
    text = String(reason.message);
  } else {
    text = String(reason);
  }
  const error = new Error(text);
  const code = /^([a-z_]+): /.exec(text);
  error.code = code ? code[1] : 'error';
  return error;
}

const withHeaders = (headers) => ({headers});

const text = (x) => (x === undefined || x === null ? '' : String(x));
const member = (o, name) => (o === undefined || o === null ? undefined : o[name]);

// ---- bytes -------------------------------------------------------------------------------

// Taken from the intrinsics rather than instanceof, so that arrays made in another frame or
// realm count too.
const typedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
const typedArrayTag = Object.getOwnPropertyDescriptor(typedArrayPrototype, Symbol.toStringTag).get;
const arrayBufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;

const isUint8Array = (x) => typedArrayTag.call(x) === 'Uint8Array';

function isArrayBuffer(x) {
  try {
    arrayBufferLength.call(x);
    return true;
  } catch (_) {
    return false;
  }
}

const isBytes = (x) => ArrayBuffer.isView(x) || isArrayBuffer(x);

// A view over the caller's own bytes, never a copy.
function bytesOf(data) {
  if (ArrayBuffer.isView(data)) {
    if (isUint8Array(data)) return data;
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  }
  if (isArrayBuffer(data)) return new Uint8Array(data);
  throw new TypeError('writeFile needs bytes (Uint8Array)');
}

const kBase64Chunk = 32768;

function base64Of(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += kBase64Chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + kBase64Chunk));
  }
  return btoa(binary);
}

// How bytes travel as a command's body: raw on the desktop, as base64 JSON in tablet mode.
const wire = (bytes) => (tablet ? {b64: base64Of(bytes)} : bytes);

const asBytes = (answer) => (isUint8Array(answer) ? answer : new Uint8Array(answer));

const utf8 = (text) => new TextEncoder().encode(text);
const utf8Text = (bytes) => new TextDecoder().decode(bytes);

// ---- listener slots, queues and the page hooks -------------------------------------------

const slots = {
  files: null,
  links: null,
  apps: null,
  windows: null,
  account: null,
  control: null,
};
const queues = {
  files: [],
  links: [],
  apps: []
};

function setSlot(name, cb) { slots[name] = typeof cb === 'function' ? cb : null; }

// Items that came while no listener was set go to the new one, oldest first. A listener that
// throws ends the hand-over; what is left waits for the next listener.
function setQueuedSlot(name, cb) {
  setSlot(name, cb);
  const queue = queues[name];
  while (slots[name] !== null && queue.length > 0) {
    const listener = slots[name];
    listener(queue.shift());
  }
}

function deliver(name, item) {
  const listener = slots[name];
  if (listener !== null)
    listener(item);
  else
    queues[name].push(item);
}

const isNonEmptyList = (x) => Array.isArray(x) && x.length > 0;

function deliverEach(name, list) {
  if (!isNonEmptyList(list)) return;
  for (const item of Array.from(list)) deliver(name, String(item));
}

function notify(name, value) {
  const listener = slots[name];
  if (listener !== null) listener(value);
}

function controlRequest(id, message, session) {
  const listener = slots.control;
  if (listener === null) {
    inv('qm_control_reply', {id, answer: null, missing: true}).then(undefined, ignore);
    return;
  }
  let replied = false;
  const reply = (answer) => {
    if (replied) return;
    replied = true;
    const args = {id, answer: answer === undefined ? null : answer};
    inv('qm_control_reply', args).then(undefined, ignore);
  };
  try {
    listener(message, session, reply);
  } catch (_) {
    const hasId = message !== null && typeof message === 'object' && message.id !== undefined;
    const messageId = hasId ? message.id : null;
    reply({
      jsonrpc: '2.0',
      id: messageId,
      error: {code: -32603, message: 'Internal error'},
    });
  }
}

// Tablet mode: the hub's page hands account statuses on to its views.
let passAccountToViews = ignore;

const hooks = {
  __qmDesktopOpen(paths) {
    if (isNonEmptyList(paths)) deliver('files', Array.prototype.slice.call(paths));
  },
  __qmDesktopLink(urls) { deliverEach('links', urls); },
  __qmDesktopApp(slugs) { deliverEach('apps', slugs); },
  __qmDesktopWindows(event) { notify('windows', event); },
  __qmDesktopAccount(status) {
    try {
      notify('account', status);
    } finally {
      passAccountToViews(status);
    }
  },
  __qmDesktopControl: controlRequest,
};
for (const name of Object.keys(hooks)) {
  // Default attributes: the page can neither replace nor delete a hook.
  Object.defineProperty(window, name, {value: hooks[name]});
}

// ---- the cloud request proxy -------------------------------------------------------------

const kOctetStream = 'application/octet-stream';

function cloudBody(o) {
  const body = o.body;
  if (body === undefined || body === null) {
    return {bytes: new Uint8Array(0), type: o.contentType || kOctetStream};
  }
  if (typeof body === 'string') {
    return {bytes: utf8(body), type: o.contentType || 'text/plain; charset=utf-8'};
  }
  if (isBytes(body)) return {bytes: bytesOf(body), type: o.contentType || kOctetStream};
  return {bytes: utf8(JSON.stringify(body)), type: 'application/json'};
}

// u16 status, u32 length n, n bytes of JSON response headers, then the body.
function decodeCloudAnswer(answer) {
  const bytes = asBytes(answer);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const status = view.getUint16(0);
  const length = view.getUint32(2);
  if (6 + length > bytes.length) throw new RangeError('cloud answer shorter than its headers');
  const headers = JSON.parse(utf8Text(bytes.subarray(6, 6 + length)));
  const body = bytes.slice(6 + length);
  return {
    status,
    headers,
    body,
    json() { return JSON.parse(utf8Text(body)); },
  };
}

async function request(o = {}) {
  const method = String(o.method === undefined || o.method === null ? 'GET' : o.method);
  const {bytes, type} = cloudBody(o);
  const answer = await call(
      'qm_cloud_request',
      wire(bytes),
      withHeaders({
        'x-qm-method': method.toUpperCase(),
        'x-qm-path': o.path === undefined || o.path === null ? '' : String(o.path),
        'x-qm-content-type': String(type),
      }),
  );
  return decodeCloudAnswer(answer);
}

// ---- the live namespace ------------------------------------------------------------------

const kLiveOpen = 0;
const kLiveMessage = 1;
const kLiveRecordHead = 5;  // u8 kind, u32 length

// u32 length, then the frame, for each frame in order.
function liveBatch(frames) {
  let size = 0;
  for (const frame of frames) size += 4 + frame.length;
  const batch = new Uint8Array(size);
  const view = new DataView(batch.buffer);
  let at = 0;
  for (const frame of frames) {
    view.setUint32(at, frame.length);
    batch.set(frame, at + 4);
    at += 4 + frame.length;
  }
  return batch;
}

function closeRecord(payload) {
  let value;
  try {
    value = JSON.parse(utf8Text(payload));
  } catch (_) {
    value = null;
  }
  if (value === null || typeof value !== 'object') value = {};
  return value;
}

const rejectionText = (e) =>
    (e !== null && e !== undefined && e.message ? String(e.message) : String(e));

// The page's live client seals its own frames; this only carries them. One qm_live_recv long poll
// and at most one qm_live_send are under way per transport, so frames keep the page's order.
function transport(kind, o) {
  return (handlers) => {
    let id = null;
    let closed = false;
    let busy = false;
    let opened = false;
    let queue = [];

    // A listener that throws must not stop the receive loop: the shell would keep the
    // connection with nobody reading it.
    const tell = (name, ...args) => {
      const fn = member(handlers, name);
      if (typeof fn !== 'function') return;
      try {
        Reflect.apply(fn, handlers, args);
      } catch (_) {
        // The page's own fault; the transport goes on.
      }
    };
    const forget = () => {
      if (id !== null) inv('qm_live_close', {id}).then(undefined, ignore);
    };
    const end = (reason, code) => {
      if (closed) return;
      closed = true;
      forget();
      tell(
          'close', reason === undefined || reason === null ? '' : reason,
          code === undefined || code === null ? 0 : code);
    };

    const flush = () => {
      if (busy || closed || id === null || queue.length === 0) return;
      busy = true;
      const frames = queue;
      queue = [];
      const settled = () => {
        busy = false;
        flush();
      };
      inv('qm_live_send', wire(liveBatch(frames)), withHeaders({'x-qm-live': String(id)}))
          .then(settled, settled);
    };

    const walk = (bytes) => {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let p = 0;
      while (!closed && bytes.length - p >= kLiveRecordHead) {
        const kind = bytes[p];
        const length = view.getUint32(p + 1);
        const start = p + kLiveRecordHead;
        const payload = bytes.slice(start, Math.min(start + length, bytes.length));
        p = start + length;
        if (kind === kLiveOpen) {
          opened = true;
          tell('open');
        } else if (kind === kLiveMessage) {
          tell('message', payload);
        } else {
          const record = closeRecord(payload);
          end(record.reason, record.code);
        }
      }
    };

    const receive = async () => {
      while (!closed) {
        let answer;
        try {
          answer = asBytes(await inv('qm_live_recv', {id}));
        } catch (_) {
          end('gone', 0);
          return;
        }
        walk(answer);
      }
    };

    inv('qm_live_open', {
      args: {
        kind: String(kind),
        url: text(member(o, 'url')),
        app: text(member(o, 'app')),
        schema: member(o, 'schema') === undefined ? null : Number(o.schema),
      },
    }).then((answer) => {
      id = answer;
      if (closed) {
        forget();
        return;
      }
      flush();
      receive();
    }, (e) => end(rejectionText(e), 0));

    return Object.freeze({
      send(bytes) {
        if (closed) return;
        queue.push(bytesOf(bytes).slice());
        flush();
      },
      close() {
        if (closed) return;
        closed = true;
        forget();
      },
      get connecting() { return !opened && !closed; },
    });
  };
}

// {room} for an object, else {tag}; a missing or false value is the empty string.
function tagForm(tag) {
  if (tag !== null && typeof tag === 'object') return {room: tag.room ? String(tag.room) : ''};
  return {tag: tag ? String(tag) : ''};
}

const kBrowseDefaultMs = 1500;
const kBrowseMinMs = 100;
const kBrowseMaxMs = 5000;

// Only clamped: a fraction goes to the shell as given, and the shell answers it.
function browseMs(ms) {
  const n = Number(ms);
  if (!n) return kBrowseDefaultMs;
  return Math.min(kBrowseMaxMs, Math.max(kBrowseMinMs, n));
}

const kAvatarMaxBytes = 16384;

async function avatar() {
  let answer;
  try {
    answer = await request({method: 'GET', path: '/api/v1/me/avatar?size=64'});
  } catch (_) {
    return null;
  }
  const size = answer.body.length;
  return answer.status === 200 && size >= 1 && size <= kAvatarMaxBytes ? answer.body : null;
}

// The signed-in name for a joiner's hello. Never rejects: a joiner without one joins anonymously.
async function liveSignIn(aud) {
  try {
    const answer = await request({
      method: 'POST',
      path: '/api/v1/live/assertion',
      body: {aud: String(aud)},
    });
    if (answer.status !== 200) return null;
    const parsed = answer.json();
    const value = parsed.data ? parsed.data : parsed;
    if (value === null || value === undefined || typeof value.assertion !== 'string') return null;
    const picture = value.picture_sha256 ? await avatar() : null;
    return {assertion: value.assertion, picture};
  } catch (_) {
    return null;
  }
}

// ---- the bridge object -------------------------------------------------------------------

function writeFile(path, data) {
  let bytes;
  let headers;
  try {
    bytes = bytesOf(data);
    headers = {'x-qm-path': encodeURIComponent(String(path))};
  } catch (e) {
    return Promise.reject(e);
  }
  return call('qm_write_file', wire(bytes), withHeaders(headers)).then(() => undefined);
}

const api = {
  version: 1,

  openDialog: (o = {}) => call('qm_open_dialog', {
    opts: {multiple: Boolean(o.multiple), filters: o.filters || [], title: o.title || null},
  }),
  saveDialog: (o = {}) => call('qm_save_dialog', {
    opts: {
      defaultPath: o.defaultPath || null,
      filters: o.filters || [],
      title: o.title || null,
    },
  }),
  openFolderDialog: (o = {}) => call('qm_open_folder_dialog', {opts: {title: o.title || null}}),
  readFile: (path) => call('qm_read_file', {path: String(path)}).then(asBytes),
  writeFile,
  stat: (path) => call('qm_stat', {path: String(path)}),
  listDir: (path) => call('qm_list_dir', {path: String(path)}),
  launchFiles: () => call('qm_launch_files', {}),
  onOpenFiles(cb) { setQueuedSlot('files', cb); },
  info: () => call('qm_info', {}),

  account: Object.freeze({
    status: () => call('qm_account_status', {}),
    signIn: () => call('qm_account_sign_in', {}),
    cancel: () => call('qm_account_cancel', {}),
    signOut: () => call('qm_account_sign_out', {}),
    openDevicePage: () => call('qm_account_open_device', {}),
    open: () => call('qm_account_window', {}),
    closeWindow: () => call('qm_close_window', {}),
    onChange(cb) { setSlot('account', cb); },
  }),

  cloud: Object.freeze({request}),

  links: Object.freeze({
    launch: () => call('qm_links_launch', {}),
    onOpen(cb) { setQueuedSlot('links', cb); },
  }),

  windows: Object.freeze({
    open: (o = {}) => call('qm_windows_open', {
      args: {
        app: text(o.app),
        paths: o.paths === undefined || o.paths === null ? [] : Array.from(o.paths, String),
        search: text(o.search),
      },
    }),
    list: () => call('qm_windows_list', {}),
    focus: (id) => call('qm_windows_focus', {id: String(id)}),
    focusHub: () => call('qm_windows_focus_hub', {}),
    closeSelf: () => call('qm_close_window', {}),
    onChange(cb) { setSlot('windows', cb); },
    launchApps: () => call('qm_launch_apps', {}),
    onLaunchApp(cb) { setQueuedSlot('apps', cb); },
  }),

  control: Object.freeze({
    start: () => call('qm_control_start', {}),
    stop: () => call('qm_control_stop', {}),
    server: () => call('qm_control_server', {}),
    newToken: () => call('qm_control_new_token', {}),
    dropSession: (id) => call('qm_control_drop_session', {id: String(id)}),
    onRequest(cb) { setSlot('control', cb); },
  }),

  updates: Object.freeze({
    status: () => call('qm_updates_status', {}),
    check: () => call('qm_updates_check', {}),
    setAuto: (on) => call('qm_updates_set_auto', {on: Boolean(on)}),
  }),

  live: Object.freeze({
    encrypts: false,
    transport,
    session: () => call('qm_live_session', {}),
    advertise: (tag, o) =>
        call('qm_live_advertise', {args: {...tagForm(tag), app: text(member(o, 'app'))}}),
    unadvertise: (tag) => call('qm_live_unadvertise', {args: tagForm(tag)}),
    browse: (tag, ms) => call('qm_live_browse', {args: {...tagForm(tag), ms: browseMs(ms)}}),
    relay: (url, ticket) => call('qm_live_relay', {args: {url: text(url), ticket: text(ticket)}}),
    relayStop: () => call('qm_live_relay_stop', {}),
    exportState: () => call('qm_live_export', {}).then(asBytes),
    startFrom(bytes) { return call('qm_live_start_from', wire(bytesOf(bytes))); },
    signIn: liveSignIn,
  }),
};

// Tablet mode: joined in from tablet.js when the shell is built.
//@join tablet.js

// ---- pruning by the flags ----------------------------------------------------------------

if (flags.account === false) {
  delete api.account;
  delete api.cloud;
}
if (flags.suite !== true) {
  delete api.windows;
  delete api.control;
  delete api.links;
}
if (flags.suite !== true || flags.live !== true) {
  delete api.live;
} else if (flags.account === false && api.live !== undefined) {
  const live = Object.assign({}, api.live);
  delete live.signIn;
  api.live = Object.freeze(live);
}

Object.defineProperty(window, 'quillmarDesktop', {
  value: Object.freeze(api),
  enumerable: true,
});

if (tablet) return;

// ---- desktop extras ----------------------------------------------------------------------

document.addEventListener('fullscreenchange', () => {
  inv('qm_set_fullscreen', {on: Boolean(document.fullscreenElement)}).then(undefined, ignore);
});

// The engine hands the shell an empty address for window.open() with no URL, which the
// new-window policy cannot tell from a refused one; "about:blank" is what the page meant.
const pageOpen = window.open;
window.open = function open(...args) {
  if (args[0] === undefined || args[0] === null || args[0] === '') args[0] = 'about:blank';
  return Reflect.apply(pageOpen, window, args);
};
})();
