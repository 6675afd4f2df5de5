import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {loadBridge, plain, SUITE} from './bridge_harness.mjs';

const rejectWith = (reason) => () => Promise.reject(reason);

describe('error rule', () => {
  const cases = [
    ['not_allowed: only the hub opens windows', 'not_allowed'],
    ['off: not the suite', 'off'],
    ['a_b: x', 'a_b'],
    ['signed_out: ', 'signed_out'],
    ['Not_allowed: x', 'error'],
    ['not allowed: x', 'error'],
    ['not_allowed:x', 'error'],
    ['not_allowed', 'error'],
    ['err2: x', 'error'],
    [': x', 'error'],
    [' off: x', 'error'],
    ['not in release builds', 'error'],
    ['Command qm_nope not found', 'error'],
    ['Command qm_info not allowed by ACL', 'error'],
    ['invalid args `id` for command `qm_windows_focus`: invalid type: integer `5`', 'error'],
  ];
  for (const [text, code] of cases) {
    test(`"${text}" gives ${code}`, async () => {
      const {bridge} = loadBridge({answer: rejectWith(text)});
      await assert.rejects(bridge.info(), (e) => e.message === text && e.code === code);
    });
  }

  test('takes the text from a message, else from the value itself', async () => {
    const reasons = [
      [new Error('busy: later'), 'busy: later', 'busy'],
      [{message: ''}, '[object Object]', 'error'],
      [{message: 'offline: no network'}, 'offline: no network', 'offline'],
      [42, '42', 'error'],
      [null, 'null', 'error'],
    ];
    for (const [reason, message, code] of reasons) {
      const {bridge} = loadBridge({answer: rejectWith(reason)});
      await assert.rejects(bridge.info(), (e) => e.message === message && e.code === code);
    }
  });
});

describe('pruning by the flags', () => {
  const files = [
    'info',
    'launchFiles',
    'listDir',
    'onOpenFiles',
    'openDialog',
    'openFolderDialog',
    'readFile',
    'saveDialog',
    'stat',
    'version',
    'writeFile',
  ];
  const cases = [
    [
      'suite with sign-in', SUITE,
      ['account', 'cloud', 'control', 'links', 'live', 'updates', 'windows']
    ],
    [
      'suite without sign-in', {...SUITE, account: false},
      ['control', 'links', 'live', 'updates', 'windows']
    ],
    [
      'suite without live', {...SUITE, live: 1},
      ['account', 'cloud', 'control', 'links', 'updates', 'windows']
    ],
    ['single app', {...SUITE, suite: false}, ['account', 'cloud', 'updates']],
    ['single app without sign-in', {...SUITE, account: false, suite: false}, ['updates']],
    ['no flags', undefined, ['account', 'cloud', 'updates']],
    ['flags not an object', 'suite', ['account', 'cloud', 'updates']],
    ['suite as text', {...SUITE, suite: 'true'}, ['account', 'cloud', 'updates']],
    [
      'account falsy but not false', {...SUITE, account: 0},
      ['account', 'cloud', 'control', 'links', 'live', 'updates', 'windows']
    ],
  ];
  for (const [name, flags, namespaces] of cases) {
    test(name, () => {
      const {bridge} = loadBridge({flags});
      assert.deepEqual(Object.keys(bridge).sort(), [...files, ...namespaces].sort());
      assert.equal(bridge.version, 1);
    });
  }

  test('the object and its namespaces are frozen and fixed on the window', () => {
    const {window, bridge} = loadBridge({flags: SUITE});
    const d = Object.getOwnPropertyDescriptor(window, 'quillmarDesktop');
    assert.deepEqual([d.enumerable, d.writable, d.configurable], [true, false, false]);
    assert.ok(Object.isFrozen(bridge));
    for (const ns of ['account', 'cloud', 'links', 'windows', 'control', 'updates', 'live']) {
      assert.ok(Object.isFrozen(bridge[ns]), ns);
    }
  });

  test('hooks can be neither replaced nor deleted', () => {
    const {window} = loadBridge({flags: SUITE});
    for (const hook
             of ['__qmDesktopOpen',
                 '__qmDesktopLink',
                 '__qmDesktopApp',
                 '__qmDesktopWindows',
                 '__qmDesktopAccount',
                 '__qmDesktopControl',
    ]) {
      const d = Object.getOwnPropertyDescriptor(window, hook);
      assert.equal(typeof d.value, 'function', hook);
      assert.deepEqual([d.enumerable, d.writable, d.configurable], [false, false, false], hook);
    }
    assert.equal(Object.getOwnPropertyDescriptor(window, '__qmCarry'), undefined);
  });

  test('no invoke function, or a sub-frame: no bridge and no hooks', () => {
    for (const options of [{invoke: false}, {subFrame: true}]) {
      const {window} = loadBridge({flags: SUITE, ...options});
      assert.equal('quillmarDesktop' in window, false);
      assert.equal('__qmDesktopOpen' in window, false);
    }
  });

  test('a second run in the same window changes nothing', () => {
    const page = loadBridge({flags: SUITE});
    const first = page.window.quillmarDesktop;
    page.run();
    assert.equal(page.window.quillmarDesktop, first);
  });
});

describe('members', () => {
  const cases = [
    [(b) => b.info(), 'qm_info', {}],
    [
      (b) => b.openDialog({multiple: 1}), 'qm_open_dialog',
      {opts: {multiple: true, filters: [], title: null}}
    ],
    [(b) => b.openDialog(), 'qm_open_dialog', {opts: {multiple: false, filters: [], title: null}}],
    [
      (b) => b.saveDialog({defaultPath: '/a.dwg', filters: [{name: 'D', extensions: ['dwg']}]}),
      'qm_save_dialog',
      {opts: {defaultPath: '/a.dwg', filters: [{name: 'D', extensions: ['dwg']}], title: null}}
    ],
    [(b) => b.openFolderDialog({title: 'Pick'}), 'qm_open_folder_dialog', {opts: {title: 'Pick'}}],
    [(b) => b.stat(7), 'qm_stat', {path: '7'}],
    [(b) => b.listDir('/a'), 'qm_list_dir', {path: '/a'}],
    [
      (b) => b.windows.open({app: 'cad', paths: ['/a', 2]}), 'qm_windows_open',
      {args: {app: 'cad', paths: ['/a', '2'], search: ''}}
    ],
    [(b) => b.windows.open(), 'qm_windows_open', {args: {app: '', paths: [], search: ''}}],
    [(b) => b.windows.focus(5), 'qm_windows_focus', {id: '5'}],
    [(b) => b.account.closeWindow(), 'qm_close_window', {}],
    [(b) => b.account.open(), 'qm_account_window', {}],
    [(b) => b.control.dropSession(3), 'qm_control_drop_session', {id: '3'}],
    [(b) => b.updates.setAuto('yes'), 'qm_updates_set_auto', {on: true}],
    [(b) => b.updates.setAuto(0), 'qm_updates_set_auto', {on: false}],
    [(b) => b.links.launch(), 'qm_links_launch', {}],
  ];
  for (const [member, cmd, args] of cases) {
    test(`${cmd} ${JSON.stringify(args)}`, async () => {
      const page = loadBridge({flags: SUITE});
      await member(page.bridge);
      assert.equal(page.calls.length, 1);
      assert.equal(page.calls[0].cmd, cmd);
      assert.deepEqual(plain(page.calls[0].args), args);
    });
  }

  test('readFile answers bytes, wrapping what is not a Uint8Array', async () => {
    for (const raw of [new Uint8Array([1, 2, 3]), new Uint8Array([1, 2, 3]).buffer, [1, 2, 3]]) {
      const page = loadBridge({answer: () => raw});
      const bytes = await page.bridge.readFile('/a');
      assert.deepEqual([...bytes], [1, 2, 3]);
      assert.equal(Object.prototype.toString.call(bytes), '[object Uint8Array]');
      if (raw instanceof Uint8Array) assert.equal(bytes, raw);
    }
  });
});

describe('writeFile', () => {
  test('percent-encodes the path as a URI component', async () => {
    const cases = [
      ['/home/a/b c/ü#?.txt', '%2Fhome%2Fa%2Fb%20c%2F%C3%BC%23%3F.txt'],
      ['a-_.!~*\'()b', 'a-_.!~*\'()b'],
      ['100%&+=;,', '100%25%26%2B%3D%3B%2C'],
    ];
    for (const [path, header] of cases) {
      const page = loadBridge();
      assert.equal(await page.bridge.writeFile(path, new Uint8Array(1)), undefined);
      assert.deepEqual(plain(page.calls[0].options), {headers: {'x-qm-path': header}});
    }
  });

  test('sends the caller\'s bytes as the body without copying them', async () => {
    const buffer = new ArrayBuffer(16);
    const u8 = new Uint8Array(buffer, 2, 4);
    const page = loadBridge();
    await page.bridge.writeFile('/a', u8);
    assert.equal(page.calls[0].args, u8);

    await page.bridge.writeFile('/a', new DataView(buffer, 4, 8));
    await page.bridge.writeFile('/a', new Uint16Array(buffer, 2, 3));
    await page.bridge.writeFile('/a', buffer);
    const views = page.calls.slice(1).map(
        (c) =>
            [c.args.buffer === buffer, c.args.byteOffset, c.args.byteLength,
             Object.prototype.toString.call(c.args)]);
    assert.deepEqual(views, [
      [true, 4, 8, '[object Uint8Array]'],
      [true, 2, 6, '[object Uint8Array]'],
      [true, 0, 16, '[object Uint8Array]'],
    ]);
  });

  test('refuses what is not bytes without calling the shell', async () => {
    for (const data of ['text', [1, 2], null, undefined, {length: 1}]) {
      const page = loadBridge();
      await assert.rejects(
          page.bridge.writeFile('/a', data),
          (e) => e.name === 'TypeError' && e.message === 'writeFile needs bytes (Uint8Array)' &&
              e.code === undefined,
      );
      assert.equal(page.calls.length, 0);
    }
  });
});

describe('desktop extras', () => {
  test('full-screen changes reach the shell, failures ignored', async () => {
    const page = loadBridge({answer: rejectWith('closed: gone')});
    page.window.document.fullscreenElement = {};
    page.fire('fullscreenchange');
    page.window.document.fullscreenElement = null;
    page.fire('fullscreenchange');
    await page.settle();
    assert.deepEqual(
        page.calls.map((c) => [c.cmd, plain(c.args)]),
        [['qm_set_fullscreen', {on: true}], ['qm_set_fullscreen', {on: false}]],
    );
  });

  test('window.open without an address opens about:blank', () => {
    const page = loadBridge();
    page.window.open();
    page.window.open(null, 'x');
    page.window.open('', '_blank', 'popup');
    page.window.open('apps/cad/index.html', 'n');
    page.window.open(0);
    assert.deepEqual(page.opened, [
      ['about:blank'],
      ['about:blank', 'x'],
      ['about:blank', '_blank', 'popup'],
      ['apps/cad/index.html', 'n'],
      [0],
    ]);
  });
});
