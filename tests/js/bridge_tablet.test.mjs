import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {plain} from './bridge_harness.mjs';
import {HUB, tabletHub} from './tablet_harness.mjs';

const CAD = '/apps/cad/index.html';
const SKETCH = '/apps/sketch/index.html';
const pages = {
  [CAD]: '<title>Cad</title>',
  [SKETCH]: '<title>Sketch</title>',
};

function hub(t, options = {}) {
  const h = tabletHub({pages, ...options});
  t.after(h.close);
  const events = [];
  h.bridge.windows.onChange((event) => events.push(plain(event)));
  return {...h, events};
}

// Errors made in the page have the page's Error, not this realm's.
const rejection = (code, message) => (e) =>
    e.name === 'Error' && e.code === code && e.message === message;

describe('tablet hub', () => {
  test('has no updates and no control; the window members are the views\'', (t) => {
    const h = hub(t);
    assert.equal(h.bridge.updates, undefined);
    assert.equal(h.bridge.control, undefined);
    assert.equal(typeof h.bridge.windows.close, 'function');
    const registry = Object.getOwnPropertyDescriptor(h.window, '__qmViews');
    assert.deepEqual(
        [registry.writable, registry.enumerable, registry.configurable], [false, false, false]);
    assert.ok(Object.isFrozen(registry.value));
  });

  test('refuses apps and searches it cannot open, and creates nothing', async (t) => {
    const h = hub(t);
    const cases = [
      [{app: 'orvane'}, 'error: unknown app'],
      [{app: 'Cad'}, 'error: unknown app'],
      [{app: 'a'.repeat(33)}, 'error: unknown app'],
      [{}, 'error: unknown app'],
      [{app: 'cad', search: 'x=1'}, 'error: bad search'],
      [{app: 'cad', search: '?a#b'}, 'error: bad search'],
      [{app: 'cad', search: '?a\\b'}, 'error: bad search'],
      [{app: 'cad', search: '?a b'}, 'error: bad search'],
      [
        {
          app: 'cad',
          search: '?' +
              'a'.repeat(512)
        },
        'error: bad search'
      ],
      [{app: 'nope'}, 'error: unknown app nope'],
    ];
    for (const [o, message] of cases) {
      await assert.rejects(
          h.bridge.windows.open(o), rejection('error', message), JSON.stringify(o));
    }
    assert.deepEqual(h.heads, [['HEAD', 'http://quillmar.localhost/apps/nope/index.html']]);
    assert.equal(h.window.document.querySelector('[data-qm-views]'), null);
    assert.deepEqual(h.events, []);
    await assert.rejects(
        h.bridge.windows.focus('app-x-1'), rejection('error', 'error: unknown window'));
  });

  test('opens, switches and closes views with their events and one history entry', async (t) => {
    const h = hub(t);
    const history = h.window.history;
    assert.equal(history.length, 1);

    const longest = '?' +
        'b'.repeat(510);
    assert.deepEqual(
        plain(await h.bridge.windows.open({app: 'cad', search: longest})), {id: 'app-cad-1'});
    assert.deepEqual(
        h.events, [{type: 'focus', id: 'app-cad-1'}, {type: 'opened', id: 'app-cad-1'}]);
    assert.equal(
        h.frame('app-cad-1').src, HUB.replace('index.html', 'apps/cad/index.html') + longest);
    assert.equal(history.length, 2);
    assert.deepEqual(plain(history.state), {qmView: 'app-cad-1'});

    await h.bridge.windows.open({app: 'sketch'});
    assert.equal(history.length, 2);
    assert.deepEqual(plain(history.state), {qmView: 'app-sketch-2'});
    const layer = h.window.document.querySelector('[data-qm-views]');
    const shown = () => [...layer.children].map((f) => [f.name, f.hidden, f.hasAttribute('inert')]);
    assert.deepEqual(shown(), [['app-cad-1', true, true], ['app-sketch-2', false, false]]);
    assert.equal(layer.style.zIndex, '2147483600');

    await h.viewBridge('app-sketch-2');
    await h.settle();
    const rows = plain(await h.bridge.windows.list());
    assert.deepEqual(rows.map((r) => [r.id, r.app, r.focused]), [
      ['main', 'orvane', false],
      ['app-cad-1', 'cad', false],
      ['app-sketch-2', 'sketch', true],
    ]);
    assert.equal(rows[0].title, 'Hub');
    assert.equal(rows[2].title, 'Sketch');

    // The Back gesture from a view shows the hub.
    h.events.length = 0;
    history.back();
    await h.settle();
    assert.deepEqual(h.events, [{type: 'focus', id: 'main'}]);
    assert.equal(layer.hidden, true);
    assert.equal(layer.hasAttribute('inert'), true);

    // Closing the shown view shows the hub first.
    await h.bridge.windows.focus('app-cad-1');
    h.events.length = 0;
    assert.equal(await h.bridge.windows.close('app-cad-1'), true);
    assert.deepEqual(h.events, [{type: 'focus', id: 'main'}, {type: 'closed', id: 'app-cad-1'}]);
    assert.equal(h.frame('app-cad-1'), null);
    assert.equal(await h.bridge.windows.close('app-cad-1'), false);
    await h.settle();
    assert.deepEqual(
        plain(h.calls.filter((c) => c.cmd === 'qm_live_view_closed').map((c) => c.args)),
        [{view: 'app-cad-1'}]);
  });

  test('a view whose page cancels beforeunload closes only with force', async (t) => {
    const h = hub(t, {
      pages: {
        [CAD]: '<script>addEventListener("beforeunload", (e) => e.preventDefault());</script>',
        [SKETCH]: '<script>addEventListener("beforeunload", () => {});</script>',
      },
    });
    const cad = (await h.bridge.windows.open({app: 'cad'})).id;
    const sketch = (await h.bridge.windows.open({app: 'sketch'})).id;
    await h.viewBridge(cad);
    await h.viewBridge(sketch);
    await h.settle();
    h.events.length = 0;
    assert.equal(await h.bridge.windows.close(cad), false);
    assert.equal(await h.bridge.windows.close(cad, {force: 1}), false);
    assert.deepEqual(h.events, []);
    assert.notEqual(h.frame(cad), null);
    assert.equal(await h.bridge.windows.close(cad, {force: true}), true);
    assert.equal(h.frame(cad), null);
    assert.equal(await h.bridge.windows.close(sketch), true);
    assert.deepEqual(h.events, [
      {type: 'closed', id: cad},
      {type: 'focus', id: 'main'},
      {type: 'closed', id: sketch},
    ]);
  });

  test('window.open never makes a window; outside addresses go to the browser', async (t) => {
    const h = hub(t);
    const w = h.window;
    assert.equal(w.open('https://example.org/a?b#c'), null);
    assert.equal(w.open('apps/cad/index.html'), null);
    assert.equal(w.open('http://quillmar.localhost/x'), null);
    assert.equal(w.open('mailto:a@example.org'), null);
    assert.equal(w.open(), null);
    assert.equal(w.open('javascript:alert(1)'), null);
    await h.settle();
    assert.deepEqual(plain(h.calls.map((c) => [c.cmd, c.args])), [
      ['qm_open_url', {url: 'https://example.org/a?b#c'}],
      ['qm_open_url', {url: 'mailto:a@example.org'}],
    ]);
  });

  test('clicks on outside links go to the browser unless someone cancelled them', async (t) => {
    const h = hub(t);
    const doc = h.window.document;
    doc.body.innerHTML = '<a id="out" href="https://example.org/"><span id="inner">x</span></a>' +
        '<a id="own" href="apps/cad/index.html">c</a>' +
        '<a id="kept" href="https://example.org/kept">k</a>' +
        '<a id="file" href="https://example.org/f.zip" download>f</a>';
    doc.getElementById('kept').addEventListener('click', (e) => e.preventDefault());
    const clicked = {};
    for (const id of ['inner', 'own', 'kept', 'file']) {
      const event = new h.window.MouseEvent('click', {bubbles: true, cancelable: true});
      doc.getElementById(id).dispatchEvent(event);
      clicked[id] = event.defaultPrevented;
    }
    assert.deepEqual(clicked, {inner: true, own: false, kept: true, file: false});
    await h.settle();
    assert.deepEqual(plain(h.calls.map((c) => c.args)), [{url: 'https://example.org/'}]);
  });

  test('downloads of the page\'s own data are saved through the save dialog', async (t) => {
    const written = [];
    const h = hub(t, {
      answer: (cmd, args, options) => {
        if (cmd === 'qm_save_dialog')
          return args.opts.defaultPath === 'no.txt' ? null : '/docs/' + args.opts.defaultPath;
        if (cmd === 'qm_write_file')
          written.push([options.headers['x-qm-path'], Buffer.from(args.b64, 'base64').toString()]);
        return null;
      },
    });
    const w = h.window;
    // A link made only to be clicked, revoked at once.
    const link = w.document.createElement('a');
    link.href = w.URL.createObjectURL(new w.Blob(['plan bytes']));
    link.download = 'plan.dwg';
    link.click();
    w.URL.revokeObjectURL(link.href);
    // A link in the document, with an empty name.
    w.document.body.innerHTML = '<a id="d" href="DATA:text/plain,hello%20there" download>x</a>' +
        '<a id="no" href="data:text/plain,z" download="no.txt">n</a>';
    w.document.getElementById('d').click();
    w.document.getElementById('no').click();
    await h.until(() => written.length === 2);
    await h.settle();
    assert.deepEqual(
        plain(
            h.calls.filter((c) => c.cmd === 'qm_save_dialog').map((c) => c.args.opts.defaultPath)),
        ['plan.dwg', 'download', 'no.txt']);
    assert.deepEqual(
        written, [['%2Fdocs%2Fplan.dwg', 'plan bytes'], ['%2Fdocs%2Fdownload', 'hello there']]);
  });

  test('raw bodies travel as base64 built in chunks', async (t) => {
    const h = hub(t);
    const bytes = new Uint8Array(200_000).map((_, i) => (i * 7) & 0xff);
    await h.bridge.writeFile('/a', bytes);
    assert.deepEqual(plain(h.calls[0].args), {b64: Buffer.from(bytes).toString('base64')});
  });
});

describe('tablet view', () => {
  test('knows its id, takes its launch files once and talks to the shell as itself', async (t) => {
    const h = hub(t, {
      answer(cmd) {
        if (cmd === 'qm_info') return {windowId: 'main', suite: true};
        // The live connection stays opening: only what the view sends matters here.
        return cmd === 'qm_live_open' ? new Promise(() => {}) : null;
      },
    });
    const {id} = await h.bridge.windows.open({app: 'cad', paths: ['/a.dwg', 7]});
    const view = await h.viewBridge(id);
    assert.equal(view.links, undefined);
    assert.equal(view.updates, undefined);
    assert.equal(view.control, undefined);
    assert.deepEqual(plain(await view.info()), {windowId: 'app-cad-1', suite: true});
    assert.deepEqual(plain(await view.launchFiles()), ['/a.dwg', '7']);
    assert.deepEqual(plain(await view.launchFiles()), []);
    await assert.rejects(
        view.windows.open({app: 'sketch'}),
        rejection('not_allowed', 'not_allowed: only the hub opens windows'));

    h.calls.length = 0;
    await view.live.session();
    await view.live.startFrom(new Uint8Array([1, 2]));
    view.live.transport('local')({});
    await h.settle();
    assert.deepEqual(plain(h.calls.map((c) => [c.cmd, c.args, c.options])), [
      ['qm_live_session', {view: 'app-cad-1'}, undefined],
      ['qm_live_start_from', {b64: 'AQI='}, {headers: {'x-qm-view': 'app-cad-1'}}],
      [
        'qm_live_open', {args: {kind: 'local', url: '', app: '', schema: null}, view: 'app-cad-1'},
        undefined
      ],
    ]);
  });

  test('shows the hub or other views, closes itself, and hears account changes', async (t) => {
    const h = hub(t);
    await h.bridge.windows.open({app: 'cad'});
    await h.bridge.windows.open({app: 'sketch'});
    const view = await h.viewBridge('app-sketch-2');
    const statuses = [];
    view.account.onChange((s) => statuses.push(plain(s)));
    h.window.__qmDesktopAccount({signedIn: true});
    assert.deepEqual(statuses, [{signedIn: true}]);

    h.events.length = 0;
    await view.windows.focus('app-cad-1');
    await view.windows.focus('nothing');
    assert.deepEqual(h.events, [{type: 'focus', id: 'app-cad-1'}, {type: 'focus', id: 'main'}]);

    h.events.length = 0;
    assert.equal(await view.windows.closeSelf(), true);
    assert.deepEqual(h.events, [{type: 'closed', id: 'app-sketch-2'}]);
    assert.deepEqual(plain(await h.bridge.windows.list()).map((r) => r.id), ['main', 'app-cad-1']);
  });

  test('the sign-in view opens once and is not listed', async (t) => {
    const h = hub(t, {pages: {...pages, '/.shell/account.html': '<title>Sign in</title>'}});
    await h.bridge.account.open();
    await h.bridge.account.open();
    assert.equal(h.window.document.querySelectorAll('iframe[name="account"]').length, 1);
    const view = await h.viewBridge('account');
    assert.deepEqual(
        plain(await h.bridge.windows.list()).map((r) => [r.id, r.focused]), [['main', false]]);
    h.events.length = 0;
    await view.account.closeWindow();
    assert.deepEqual(h.events, [{type: 'focus', id: 'main'}]);
    assert.equal(h.frame('account'), null);
    await h.settle();
    assert.equal(h.calls.some((c) => c.cmd === 'qm_live_view_closed'), false);
  });
});
