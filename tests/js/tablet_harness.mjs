// A one-web-view host for the bridge's tablet mode: a jsdom hub page whose frames load the site's
// pages (each with the flags and the bridge first, as the host's start-of-document scripts would),
// and a stub invoke function that records each call and answers through `answer`.
import {JSDOM, ResourceLoader, VirtualConsole} from 'jsdom';
import {bridgeSource as source} from './joined_bridge.mjs';

export const HUB = 'http://quillmar.localhost/index.html';
export const TABLET = Object.freeze({account: true, suite: true, live: true, mobile: true});

const prelude = (flags) =>
    `<script>window.__qmShellFlags = ${JSON.stringify(flags)};</script><script>${source}</script>`;

class Site extends ResourceLoader {
  constructor(pages, flags) {
    super();
    this.pages = pages;
    this.flags = flags;
  }
  fetch(url) {
    const body = this.pages[new URL(url).pathname] ?? '<title>missing</title>';
    return Promise.resolve(Buffer.from(prelude(this.flags) + body));
  }
}

// What jsdom lacks and a web engine has: fetch (HEAD of the site's pages and data: addresses),
// object URLs and Blob.arrayBuffer.
function engineParts(window, pages, heads) {
  window.fetch = async (address, init = {}) => {
    const url = new URL(address, window.location.href);
    if (url.protocol === 'data:') {
      const comma = url.href.indexOf(',');
      const bytes = Buffer.from(decodeURIComponent(url.href.slice(comma + 1)));
      return {ok: true, status: 200, blob: async () => new window.Blob([bytes])};
    }
    heads.push([init.method, url.href]);
    const ok = url.origin === window.location.origin && url.pathname in pages;
    return {ok, status: ok ? 200 : 404};
  };
  let objects = 0;
  window.URL.createObjectURL = () => `blob:${window.location.origin}/${++objects}`;
  window.URL.revokeObjectURL = () => {};
  window.Blob.prototype.arrayBuffer = function arrayBuffer() {
    return new Promise((resolve) => {
      const reader = new window.FileReader();
      reader.onload = () => resolve(reader.result);
      reader.readAsArrayBuffer(this);
    });
  };
}

export function tabletHub({pages = {}, answer = () => null, flags = TABLET} = {}) {
  const calls = [];
  const heads = [];
  // jsdom has no focus to give a frame and does not navigate; anything else it reports is shown.
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => {
    if (!/^Not implemented: (window.focus|navigation)/.test(e.message)) console.error(e);
  });
  const dom = new JSDOM('<!doctype html><title>Hub</title><body></body>', {
    url: HUB,
    virtualConsole,
    runScripts: 'dangerously',
    resources: new Site(pages, flags),
    beforeParse(window) {
      engineParts(window, pages, heads);
      window.__qmShellFlags = flags;
      window.__qmInvoke = (cmd, args, options) => {
        calls.push({cmd, args, options});
        return Promise.resolve().then(() => answer(cmd, args, options));
      };
      window.eval(source);
    },
  });
  const window = dom.window;
  return {
    window,
    bridge: window.quillmarDesktop,
    calls,
    heads,
    frame: (id) => window.document.querySelector(`iframe[name="${id}"]`),
    // The bridge of the view `id` once its page has loaded.
    async viewBridge(id) {
      for (let i = 0; i < 200; i++) {
        const win = window.document.querySelector(`iframe[name="${id}"]`)?.contentWindow;
        if (win?.quillmarDesktop) return win.quillmarDesktop;
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      throw new Error(`view ${id} has no bridge`);
    },
    settle: () => new Promise((resolve) => setTimeout(resolve, 20)),
    async until(done) {
      for (let i = 0; i < 200 && !done(); i++)
        await new Promise((resolve) => setTimeout(resolve, 5));
    },
    close: () => window.close(),
  };
}
