// The bridge's tablet mode (a host with one web view; never on in the desktop shell): the apps as
// views inside the hub's page. Not a script of its own: the build joins it into bridge.js where
// that names it, inside the bridge's function, so it shares the bridge's names.
if (tablet) {
  delete api.updates;
  delete api.control;
  if (isView)
    viewChanges();
  else
    hubChanges();
  installDocumentRules();
}

// ---- tablet mode: one web view, the apps as views inside the hub's page --------------------

function tabletError(code, message) {
  const error = new Error(`${code}: ${message}`);
  error.code = code;
  return error;
}

const kViewsZIndex = '2147483600';
const kFramePermissions = 'fullscreen; clipboard-read; clipboard-write';
const kHookPollMs = 20;
const kHookPollTries = 1500;
const kAppSlug = /^[a-z0-9]{1,32}$/;
const kSearch = /^\?[\x21-\x7e]{0,511}$/;

function setShown(element, on) {
  element.hidden = !on;
  if (on)
    element.removeAttribute('inert');
  else
    element.setAttribute('inert', '');
}

function hubChanges() {
  const views = new Map();  // id -> {id, app, frame}; app is null for the sign-in view
  const launchPaths = new Map();
  let shown = null;
  let appCount = 0;
  let layer = null;

  const sendEvent = (event) => {
    const listener = slots.windows;
    if (listener === null) return;
    try {
      listener(event);
    } catch (_) {
      // The hub page's listener failing changes nothing here.
    }
  };

  const ownEntry = (state) => state !== null && typeof state === 'object' && 'qmView' in state;

  function viewLayer() {
    if (layer === null) {
      layer = document.createElement('div');
      layer.setAttribute('data-qm-views', '');
      layer.style.cssText = 'position: fixed; inset: 0; margin: 0; padding: 0; border: 0; ' +
          `z-index: ${kViewsZIndex}; background: Canvas;`;
      setShown(layer, false);
      (document.body || document.documentElement).appendChild(layer);
    }
    return layer;
  }

  function show(id, followsHistory) {
    const next = id !== null && views.has(id) ? id : null;
    const previous = shown;
    shown = next;
    for (const view of views.values()) setShown(view.frame, view.id === next);
    if (layer !== null) setShown(layer, next !== null);
    if (!followsHistory) {
      if (previous === null && next !== null) {
        history.pushState({qmView: next}, '');
      } else if (previous !== null && next !== null && previous !== next) {
        history.replaceState({qmView: next}, '');
      } else if (previous !== null && next === null && ownEntry(history.state)) {
        history.back();
      }
    }
    if (next !== null) {
      try {
        views.get(next).frame.contentWindow.focus();
      } catch (_) {
        // Not loaded yet.
      }
    }
    if (previous !== next) sendEvent({type: 'focus', id: next === null ? 'main' : next});
  }

  window.addEventListener('popstate', (event) => {
    const state = event.state;
    show(ownEntry(state) && views.has(state.qmView) ? state.qmView : null, true);
  });

  const callDocHooks = (frame) => {
    try {
      const hook = frame.contentWindow.__qmDocHooks;
      if (typeof hook === 'function') hook();
    } catch (_) {
      // A page of another origin, or one still loading.
    }
  };

  // The frame's window can outlive its first, empty document, and the start-of-document
  // scripts may not run again for the real one: give each real document its hooks.
  function watchFrame(frame) {
    const first = frame.contentDocument;
    let tries = 0;
    const timer = setInterval(() => {
      tries += 1;
      let doc = null;
      try {
        doc = frame.contentDocument;
      } catch (_) {
        doc = null;
      }
      if (doc === null) {
        clearInterval(timer);
      } else if (doc !== first && doc.URL !== 'about:blank') {
        clearInterval(timer);
        callDocHooks(frame);
      } else if (tries >= kHookPollTries) {
        clearInterval(timer);
      }
    }, kHookPollMs);
    frame.addEventListener('load', () => callDocHooks(frame));
  }

  function addView(id, app, address) {
    const frame = document.createElement('iframe');
    frame.name = id;
    frame.title = app === null ? 'account' : app;
    frame.setAttribute('allow', kFramePermissions);
    frame.style.cssText = 'position: absolute; inset: 0; width: 100%; height: 100%; ' +
        'border: 0; margin: 0; padding: 0; background: Canvas;';
    setShown(frame, false);
    frame.src = address;
    views.set(id, {id, app, frame});
    viewLayer().appendChild(frame);
    watchFrame(frame);
    return frame;
  }

  async function open(o = {}) {
    const app = text(o.app);
    const search = text(o.search);
    if (!kAppSlug.test(app) || app === 'orvane') throw tabletError('error', 'unknown app');
    if (search !== '' && (!kSearch.test(search) || /[#\\]/.test(search))) {
      throw tabletError('error', 'bad search');
    }
    const page = new URL(`apps/${app}/index.html`, location.href).href;
    let found = false;
    try {
      found = (await fetch(page, {method: 'HEAD'})).ok;
    } catch (_) {
      found = false;
    }
    if (!found) throw tabletError('error', `unknown app ${app}`);
    appCount += 1;
    const id = `app-${app}-${appCount}`;
    if (isNonEmptyList(o.paths)) launchPaths.set(id, Array.from(o.paths, String));
    const frame = addView(id, app, page + search);
    frame.addEventListener('load', () => sendEvent({type: 'title', id}));
    show(id, false);
    sendEvent({type: 'opened', id});
    return {id};
  }

  // A page with unsaved work cancels "beforeunload", as it would when its window closes.
  function keepsUnsavedWork(frame) {
    try {
      const win = frame.contentWindow;
      let event;
      try {
        event = win.document.createEvent('BeforeUnloadEvent');
        event.initEvent('beforeunload', false, true);
      } catch (_) {
        event = new win.Event('beforeunload', {cancelable: true});
      }
      win.dispatchEvent(event);
      return event.defaultPrevented ||
          (typeof event.returnValue === 'string' && event.returnValue !== '');
    } catch (_) {
      return false;
    }
  }

  function close(id, options) {
    const view = views.get(id);
    if (view === undefined) return false;
    if (member(options, 'force') !== true && keepsUnsavedWork(view.frame)) return false;
    if (shown === id) show(null, false);
    views.delete(id);
    if (view.app !== null) inv('qm_live_view_closed', {view: id}).then(undefined, ignore);
    launchPaths.delete(id);
    view.frame.remove();
    if (view.app !== null) sendEvent({type: 'closed', id});
    return true;
  }

  function list() {
    const rows = [{id: 'main', app: 'orvane', title: document.title, focused: shown === null}];
    for (const view of views.values()) {
      if (view.app === null) continue;
      let title = '';
      try {
        title = view.frame.contentDocument.title;
      } catch (_) {
        title = '';
      }
      rows.push({id: view.id, app: view.app, title, focused: shown === view.id});
    }
    return rows;
  }

  function openAccount() {
    if (!views.has('account')) {
      addView('account', null, new URL('/.shell/account.html', location.href).href);
    }
    show('account', false);
  }

  function idOf(win) {
    for (const view of views.values()) {
      if (view.frame.contentWindow === win) return view.id;
    }
    return null;
  }

  function takeLaunch(id) {
    const paths = launchPaths.get(id) || [];
    launchPaths.delete(id);
    return paths;
  }

  Object.defineProperty(window, '__qmViews', {
    value: Object.freeze({
      idOf,
      takeLaunch,
      list,
      focus: (id) => show(views.has(id) ? id : null, false),
      close,
      openAccount,
    }),
  });

  passAccountToViews = (status) => {
    for (const view of views.values()) {
      try {
        const hook = view.frame.contentWindow.__qmDesktopAccount;
        if (typeof hook === 'function') hook(status);
      } catch (_) {
        // Not loaded yet.
      }
    }
  };

  const desktopWindows = api.windows;
  api.windows = Object.freeze({
    open,
    list: () => Promise.resolve(list()),
    focus(id) {
      const name = String(id);
      if (name === 'main') {
        show(null, false);
      } else if (views.has(name)) {
        show(name, false);
      } else {
        return Promise.reject(tabletError('error', 'unknown window'));
      }
      return Promise.resolve(null);
    },
    focusHub() {
      show(null, false);
      return Promise.resolve(null);
    },
    close: (id, o) => Promise.resolve(close(String(id), o)),
    closeSelf: () => Promise.resolve(null),
    onChange(cb) { setSlot('windows', cb); },
    launchApps: desktopWindows.launchApps,
    onLaunchApp: desktopWindows.onLaunchApp,
  });
  if (api.account !== undefined) {
    api.account = Object.freeze({
      ...api.account,
      open() {
        openAccount();
        return Promise.resolve(null);
      },
    });
  }
}

function registry() { return window.top.__qmViews; }

const ownViewId = () => registry().idOf(window);

function viewChanges() {
  const desktopInfo = api.info;
  api.info = () => desktopInfo().then((info) => {
    const id = ownViewId();
    return {...info, windowId: id === null ? 'view' : id};
  });
  api.launchFiles = () => Promise.resolve(Array.from(registry().takeLaunch(ownViewId())));
  api.onOpenFiles = ignore;
  delete api.links;
  const closeOwn = () => Promise.resolve(registry().close(ownViewId(), {force: true}));
  api.windows = Object.freeze({
    open: () => Promise.reject(tabletError('not_allowed', 'only the hub opens windows')),
    list: () => Promise.resolve(Array.from(registry().list())),
    focus(id) {
      registry().focus(String(id));
      return Promise.resolve(null);
    },
    focusHub() {
      registry().focus('main');
      return Promise.resolve(null);
    },
    closeSelf: closeOwn,
    onChange: ignore,
    launchApps: () => Promise.resolve([]),
    onLaunchApp: ignore,
  });
  if (api.account !== undefined) {
    api.account = Object.freeze({
      ...api.account,
      open() {
        registry().openAccount();
        return Promise.resolve(null);
      },
      closeWindow: closeOwn,
    });
  }
}

// A view's live commands name the view: the shell sees one window for all of them.
function invokeAsView(cmd, args, options) {
  const id = ownViewId();
  const view = id === null ? 'view' : id;
  const isBase64 = args !== null && typeof args === 'object' && typeof args.b64 === 'string';
  if (isBytes(args) || isBase64) {
    const headers = {...member(options, 'headers'), 'x-qm-view': view};
    return Promise.resolve(invoke(cmd, args, {...options, headers}));
  }
  return Promise.resolve(invoke(cmd, {...args, view}, options));
}

// Outside links go to the person's browser; downloads of the page's own data are saved
// through the save dialog. There are no pop-up windows.
function outsideAddress(address, base) {
  let url;
  try {
    url = new URL(address, base);
  } catch (_) {
    return null;
  }
  if (url.protocol === 'mailto:') return url.href;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return url.origin === window.location.origin ? null : url.href;
}

const openOutside = (url) => inv('qm_open_url', {url}).then(undefined, ignore);

const kBlobKeepMs = 60000;

function isDownloadLink(element) {
  return element !== null && element.localName === 'a' && element.hasAttribute('download') &&
      /^(blob|data):/i.test(element.getAttribute('href') || '');
}

function installDocumentRules() {
  // Pages often revoke an object URL right after clicking its link; the Blob stays reachable
  // for a while so that the save can still read it.
  const blobs = new Map();
  const createObjectURL = URL.createObjectURL;
  const revokeObjectURL = URL.revokeObjectURL;
  if (typeof createObjectURL === 'function') {
    URL.createObjectURL = function(object) {
      const url = Reflect.apply(createObjectURL, URL, [object]);
      if (object instanceof Blob) blobs.set(url, object);
      return url;
    };
  }
  if (typeof revokeObjectURL === 'function') {
    URL.revokeObjectURL = function(url) {
      Reflect.apply(revokeObjectURL, URL, [url]);
      const key = String(url);
      if (blobs.has(key)) setTimeout(() => blobs.delete(key), kBlobKeepMs);
    };
  }

  async function save(link) {
    const address = link.href;
    const name = link.getAttribute('download') || 'download';
    const remembered = blobs.get(address);
    const data = remembered !== undefined ? Promise.resolve(remembered) :
                                            fetch(address).then((r) => r.blob());
    data.catch(ignore);
    try {
      const path = await api.saveDialog({defaultPath: name});
      if (!path) return;
      const blob = await data;
      await api.writeFile(path, new Uint8Array(await blob.arrayBuffer()));
    } catch (_) {
      // A failed save leaves the page as it was.
    }
  }

  // A link made only to be clicked is often never put into the document.
  const anchorClick = HTMLElement.prototype.click;
  Object.defineProperty(HTMLAnchorElement.prototype, 'click', {
    value: function click() {
      if (!this.isConnected && isDownloadLink(this)) {
        save(this);
        return;
      }
      Reflect.apply(anchorClick, this, []);
    },
    writable: true,
    configurable: true,
  });

  window.open = function open(address) {
    if (address !== undefined && address !== null) {
      const outside = outsideAddress(String(address), window.document.baseURI);
      if (outside !== null) openOutside(outside);
    }
    return null;
  };

  const linkOf = (event) => {
    const target = event.target;
    return target !== null && typeof target.closest === 'function' ? target.closest('a, area') :
                                                                     null;
  };

  function onDownloadClick(event) {
    const link = linkOf(event);
    if (link === null || !isDownloadLink(link)) return;
    event.preventDefault();
    save(link);
  }

  function onOutsideClick(event) {
    if (event.defaultPrevented) return;
    const link = linkOf(event);
    if (link === null || link.hasAttribute('download') || !link.hasAttribute('href')) return;
    const outside = outsideAddress(link.getAttribute('href'), window.document.baseURI);
    if (outside === null) return;
    event.preventDefault();
    openOutside(outside);
  }

  function docHooks() {
    const doc = window.document;
    if (doc.__qmHooked) return;
    Object.defineProperty(doc, '__qmHooked', {value: true});
    doc.addEventListener('click', onDownloadClick, true);
    doc.addEventListener('click', onOutsideClick, false);
  }
  Object.defineProperty(window, '__qmDocHooks', {value: docHooks});
  docHooks();
}
