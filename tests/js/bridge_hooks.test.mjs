import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {loadBridge, plain, SUITE} from './bridge_harness.mjs';

const recorder = () => {
  const seen = [];
  const listener = (...args) => seen.push(plain(args.length === 1 ? args[0] : args));
  return {seen, listener};
};

describe('file lists', () => {
  test('only non-empty lists count', () => {
    const page = loadBridge({flags: SUITE});
    for (const value of [[], 'x', null, undefined, {length: 1, 0: 'a'}]) {
      page.window.__qmDesktopOpen(value);
    }
    const r = recorder();
    page.bridge.onOpenFiles(r.listener);
    assert.deepEqual(r.seen, []);
  });

  test('lists wait whole, oldest first, and are copies', () => {
    const page = loadBridge({flags: SUITE});
    const first = ['/a', '/b'];
    page.window.__qmDesktopOpen(first);
    page.window.__qmDesktopOpen(['/c']);
    first.push('/late');
    const r = recorder();
    page.bridge.onOpenFiles(r.listener);
    page.window.__qmDesktopOpen(['/d']);
    assert.deepEqual(r.seen, [['/a', '/b'], ['/c'], ['/d']]);
  });

  test('a listener that is not a function empties the slot, and lists wait again', () => {
    const page = loadBridge({flags: SUITE});
    const r = recorder();
    page.bridge.onOpenFiles(r.listener);
    page.bridge.onOpenFiles(null);
    page.window.__qmDesktopOpen(['/a']);
    assert.deepEqual(r.seen, []);
    const later = recorder();
    page.bridge.onOpenFiles(later.listener);
    assert.deepEqual(later.seen, [['/a']]);
  });
});

describe('invite links and app slugs', () => {
  const kinds = [
    ['links', '__qmDesktopLink', (b, cb) => b.links.onOpen(cb)],
    ['app slugs', '__qmDesktopApp', (b, cb) => b.windows.onLaunchApp(cb)],
  ];
  for (const [name, hook, listen] of kinds) {
    test(`${name}: one call per item, in order, as strings`, () => {
      const page = loadBridge({flags: SUITE});
      page.window[hook](['one', 'two']);
      page.window[hook]([3]);
      page.window[hook]([]);
      const r = recorder();
      listen(page.bridge, r.listener);
      page.window[hook](['four']);
      assert.deepEqual(r.seen, ['one', 'two', '3', 'four']);
    });
  }

  test('a listener that throws ends the hand-over; the rest waits for the next one', () => {
    const page = loadBridge({flags: SUITE});
    page.window.__qmDesktopLink(['a', 'b', 'c']);
    assert.throws(
        () => page.bridge.links.onOpen(() => {
          throw new Error('page fault');
        }),
    );
    page.bridge.links.onOpen(null);
    const r = recorder();
    page.bridge.links.onOpen(r.listener);
    assert.deepEqual(r.seen, ['b', 'c']);
  });
});

describe('window changes and account status', () => {
  const kinds = [
    [
      'window changes', '__qmDesktopWindows', (b, cb) => b.windows.onChange(cb),
      {type: 'focus', id: 'main'}
    ],
    [
      'account status', '__qmDesktopAccount', (b, cb) => b.account.onChange(cb),
      {state: 'signed_in'}
    ],
  ];
  for (const [name, hook, listen, value] of kinds) {
    test(`${name}: dropped while no listener is set`, () => {
      const page = loadBridge({flags: SUITE});
      page.window[hook](value);
      const r = recorder();
      listen(page.bridge, r.listener);
      page.window[hook](value);
      listen(page.bridge, 'not a function');
      page.window[hook](value);
      assert.deepEqual(r.seen, [value]);
    });
  }
});

describe('control requests', () => {
  const repliesOf = (page) =>
      page.calls.filter((c) => c.cmd === 'qm_control_reply').map((c) => plain(c.args));

  test('without a listener the request is answered as missing', async () => {
    const page = loadBridge({flags: SUITE});
    page.window.__qmDesktopControl(7, {jsonrpc: '2.0', id: 1}, {id: 's'});
    await page.settle();
    assert.deepEqual(repliesOf(page), [{id: 7, answer: null, missing: true}]);
  });

  test('the listener gets message, session and a one-shot reply', async () => {
    const page = loadBridge({flags: SUITE});
    const seen = [];
    page.bridge.control.onRequest((message, session, reply) => {
      seen.push(plain([message, session]));
      reply({result: 1});
      reply({result: 2});
    });
    page.window.__qmDesktopControl(8, {id: 1}, {id: 's'});
    await page.settle();
    assert.deepEqual(seen, [[{id: 1}, {id: 's'}]]);
    assert.deepEqual(repliesOf(page), [{id: 8, answer: {result: 1}}]);
  });

  test('reply() with nothing answers null', async () => {
    const page = loadBridge({flags: SUITE});
    page.bridge.control.onRequest((m, s, reply) => reply());
    page.window.__qmDesktopControl(9, {}, {id: 's'});
    await page.settle();
    assert.deepEqual(repliesOf(page), [{id: 9, answer: null}]);
  });

  test('a listener that throws gets exactly one JSON-RPC internal error', async () => {
    const cases = [
      [{jsonrpc: '2.0', id: 'q1'}, 'q1'],
      [{jsonrpc: '2.0'}, null],
      ['not an object', null],
    ];
    for (const [message, id] of cases) {
      const page = loadBridge({flags: SUITE});
      page.bridge.control.onRequest(() => {
        throw new Error('page fault');
      });
      page.window.__qmDesktopControl(10, message, {id: 's'});
      await page.settle();
      assert.deepEqual(repliesOf(page), [
        {id: 10, answer: {jsonrpc: '2.0', id, error: {code: -32603, message: 'Internal error'}}},
      ]);
    }
  });

  test('a listener that replied and then throws sends only its reply', async () => {
    const page = loadBridge({flags: SUITE});
    page.bridge.control.onRequest((m, s, reply) => {
      reply('done');
      throw new Error('after');
    });
    page.window.__qmDesktopControl(11, {id: 2}, {id: 's'});
    await page.settle();
    assert.deepEqual(repliesOf(page), [{id: 11, answer: 'done'}]);
  });

  test('a failed reply is ignored', async () => {
    const page = loadBridge({flags: SUITE, answer: () => Promise.reject('closed: gone')});
    page.window.__qmDesktopControl(12, {}, {id: 's'});
    page.bridge.control.onRequest((m, s, reply) => reply(1));
    page.window.__qmDesktopControl(13, {}, {id: 's'});
    await page.settle();
    assert.equal(repliesOf(page).length, 2);
  });
});

describe('cloud.request', () => {
  const cloudAnswer = (status, headers, body) => {
    const head = Buffer.from(JSON.stringify(headers));
    const out = Buffer.alloc(6 + head.length + body.length);
    out.writeUInt16BE(status, 0);
    out.writeUInt32BE(head.length, 2);
    head.copy(out, 6);
    Buffer.from(body).copy(out, 6 + head.length);
    return new Uint8Array(out);
  };
  const ok = () => cloudAnswer(200, {}, []);

  test('sends method, path and content type as headers and the body raw', async () => {
    const u16 = new Uint16Array([1, 2]);
    const cases = [
      [{}, 'GET', '', 'application/octet-stream', []],
      [
        {method: 'post', path: '/api/v1/sync/a b?x=1', body: 'é'}, 'POST', '/api/v1/sync/a b?x=1',
        'text/plain; charset=utf-8', [0xc3, 0xa9]
      ],
      [{body: 'x', contentType: 'text/csv'}, 'GET', '', 'text/csv', [0x78]],
      [
        {body: {a: 1}, contentType: 'text/plain'}, 'GET', '', 'application/json',
        [...Buffer.from('{"a":1}')]
      ],
      [{body: [1]}, 'GET', '', 'application/json', [...Buffer.from('[1]')]],
      [{body: u16}, 'GET', '', 'application/octet-stream', [...new Uint8Array(u16.buffer)]],
      [{body: new ArrayBuffer(2), contentType: 'image/png'}, 'GET', '', 'image/png', [0, 0]],
    ];
    for (const [o, method, path, type, body] of cases) {
      const page = loadBridge({answer: ok});
      await page.bridge.cloud.request(o);
      const [c] = page.calls;
      assert.equal(c.cmd, 'qm_cloud_request');
      assert.deepEqual(plain(c.options), {
        headers: {'x-qm-method': method, 'x-qm-path': path, 'x-qm-content-type': type},
      });
      assert.deepEqual([...c.args], body, JSON.stringify(o));
    }
  });

  test('decodes status, headers and body; json() parses the body', async () => {
    const raw = cloudAnswer(201, {'content-type': 'application/json'}, Buffer.from('{"a":[1]}'));
    for (const answer of [raw, raw.buffer, [...raw]]) {
      const page = loadBridge({answer: () => answer});
      const r = await page.bridge.cloud.request({path: '/api/v1/me'});
      assert.equal(r.status, 201);
      assert.deepEqual(plain(r.headers), {'content-type': 'application/json'});
      assert.deepEqual([...r.body], [...Buffer.from('{"a":[1]}')]);
      assert.deepEqual(plain(r.json()), {a: [1]});
    }
  });

  test('the body is a copy that json() reads at each call', async () => {
    const raw = cloudAnswer(200, {}, Buffer.from('1'));
    const page = loadBridge({answer: () => raw});
    const r = await page.bridge.cloud.request();
    raw.fill(0);
    r.body[0] = 0x32;
    assert.equal(r.json(), 2);
  });

  test('an answer that does not decode rejects with the decoder\'s own error', async () => {
    const longer = cloudAnswer(200, {}, []);
    new DataView(longer.buffer).setUint32(2, 3);
    const cases = [
      [new Uint8Array([0, 200, 0]), 'RangeError'],
      [longer, 'RangeError'],
      [new Uint8Array([0, 200, 0, 0, 0, 1, 0x7b]), 'SyntaxError'],
    ];
    for (const [answer, name] of cases) {
      const page = loadBridge({answer: () => answer});
      await assert.rejects(
          page.bridge.cloud.request(), (e) => e.name === name && e.code === undefined);
    }
  });

  test('a command error rejects by the error rule', async () => {
    const page = loadBridge({answer: () => Promise.reject('not_allowed: only the sync API')});
    await assert.rejects(page.bridge.cloud.request({path: '/x'}), (e) => e.code === 'not_allowed');
  });
});
