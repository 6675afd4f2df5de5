import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {loadBridge, plain, SUITE} from './bridge_harness.mjs';

// A shell whose answers the test gives by hand: each call waits until the test settles it.
function manualShell() {
  const pending = [];
  const answer = (cmd, args, options) => new Promise((resolve, reject) => {
    pending.push({cmd, args, options, resolve, reject});
  });
  const take = (cmd) => {
    const i = pending.findIndex((p) => p.cmd === cmd);
    assert.notEqual(i, -1, `no pending ${cmd}`);
    return pending.splice(i, 1)[0];
  };
  return {answer, pending, take};
}

function record(kind, payload) {
  const bytes = typeof payload === 'string' ? Buffer.from(payload) : Buffer.from(payload);
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32BE(bytes.length, 1);
  return Buffer.concat([head, bytes]);
}

const recvAnswer = (...records) => new Uint8Array(Buffer.concat(records));

// The frames of a send batch: u32 length, then the bytes, for each frame.
function framesOf(batch) {
  const bytes = Buffer.from(batch.buffer, batch.byteOffset, batch.byteLength);
  const frames = [];
  for (let p = 0; p < bytes.length;) {
    const n = bytes.readUInt32BE(p);
    frames.push([...bytes.subarray(p + 4, p + 4 + n)]);
    p += 4 + n;
  }
  return frames;
}

function handlersLog() {
  const log = [];
  return {
    log,
    handlers: {
      open() { log.push(['open']); },
      message(bytes) {
        log.push(['message', Object.prototype.toString.call(bytes), [...bytes]]);
      },
      close(reason, code) {
        log.push(['close', reason, code]);
      },
    },
  };
}

async function openTransport(kind = 'local', o = {}) {
  const shell = manualShell();
  const page = loadBridge({flags: SUITE, answer: shell.answer});
  const {log, handlers} = handlersLog();
  const t = page.bridge.live.transport(kind, o)(handlers);
  await page.settle();
  return {shell, page, log, t};
}

async function connected(id = 7) {
  const c = await openTransport();
  c.shell.take('qm_live_open').resolve(id);
  await c.page.settle();
  return c;
}

describe('live transport', () => {
  test(
      'opens with the page\'s kind and options, calling nothing before it is started', async () => {
        const shell = manualShell();
        const page = loadBridge({flags: SUITE, answer: shell.answer});
        const start = page.bridge.live.transport('join', {url: 'ws://h/x', schema: '3'});
        assert.equal(page.calls.length, 0);
        start({});
        page.bridge.live.transport(5)({});
        page.bridge.live.transport('local', {app: 'cad', schema: null})({});
        assert.deepEqual(plain(page.calls.map((c) => [c.cmd, c.args])), [
          ['qm_live_open', {args: {kind: 'join', url: 'ws://h/x', app: '', schema: 3}}],
          ['qm_live_open', {args: {kind: '5', url: '', app: '', schema: null}}],
          ['qm_live_open', {args: {kind: 'local', url: '', app: 'cad', schema: 0}}],
        ]);
      });

  test('sends one batch at a time, in the page\'s order, from copies', async () => {
    const c = await openTransport();
    const first = new Uint8Array([1, 2]);
    c.t.send(first);
    first[0] = 99;
    c.t.send(new Uint16Array([0x0304]).buffer);
    await c.page.settle();
    assert.equal(c.shell.pending.filter((p) => p.cmd === 'qm_live_send').length, 0);

    c.shell.take('qm_live_open').resolve(12);
    await c.page.settle();
    const batch1 = c.shell.take('qm_live_send');
    assert.deepEqual(plain(batch1.options), {headers: {'x-qm-live': '12'}});
    assert.deepEqual(framesOf(batch1.args), [[1, 2], [4, 3]]);

    c.t.send(new Uint8Array([5]));
    c.t.send(new Uint8Array([]));
    c.t.send(new Uint8Array([6, 6, 6]));
    await c.page.settle();
    assert.equal(c.shell.pending.filter((p) => p.cmd === 'qm_live_send').length, 0);

    // A failed batch is lost; the frames after it still go.
    batch1.reject('closed: gone');
    await c.page.settle();
    const batch2 = c.shell.take('qm_live_send');
    assert.deepEqual(framesOf(batch2.args), [[5], [], [6, 6, 6]]);
    c.t.send(new Uint8Array([7]));
    batch2.reject('closed: gone');
    await c.page.settle();
    assert.deepEqual(framesOf(c.shell.take('qm_live_send').args), [[7]]);
    assert.throws(
        () => c.t.send('text'), {name: 'TypeError', message: 'writeFile needs bytes (Uint8Array)'});
  });

  test('reads open and message records, ignoring a trailing fragment', async () => {
    const c = await connected(3);
    assert.equal(c.t.connecting, true);
    const recv = c.shell.take('qm_live_recv');
    assert.deepEqual(plain(recv.args), {id: 3});
    const answer = recvAnswer(record(0, ''), record(1, [1, 2, 3]), Buffer.from([1, 0, 0, 0]));
    recv.resolve(answer);
    await c.page.settle();
    assert.deepEqual(c.log, [['open'], ['message', '[object Uint8Array]', [1, 2, 3]]]);
    assert.equal(c.t.connecting, false);

    // The next long poll is under way; a record cut short hands over what there is.
    c.shell.take('qm_live_recv').resolve([1, 0, 0, 0, 9, 8, 7]);
    await c.page.settle();
    assert.deepEqual(c.log.at(-1), ['message', '[object Uint8Array]', [8, 7]]);
    assert.equal(c.shell.pending.filter((p) => p.cmd === 'qm_live_recv').length, 1);
  });

  test('a listener that throws does not stop the receive loop', async () => {
    const shell = manualShell();
    const page = loadBridge({flags: SUITE, answer: shell.answer});
    const seen = [];
    page.bridge.live.transport('local')({
      message(bytes) {
        seen.push(bytes[0]);
        throw new Error('page bug');
      },
    });
    await page.settle();
    shell.take('qm_live_open').resolve(1);
    await page.settle();
    shell.take('qm_live_recv').resolve(recvAnswer(record(1, [1]), record(1, [2])));
    await page.settle();
    assert.deepEqual(seen, [1, 2]);
    assert.equal(shell.pending.filter((p) => p.cmd === 'qm_live_recv').length, 1);
  });

  describe('ends', () => {
    test('when the open fails, with its text and no close', async () => {
      const c = await openTransport();
      c.shell.take('qm_live_open').reject('not_allowed: app windows only');
      await c.page.settle();
      assert.deepEqual(c.log, [['close', 'not_allowed: app windows only', 0]]);
      assert.deepEqual(c.shell.pending, []);
      assert.equal(c.t.connecting, false);
    });

    const closeCases = [
      ['a close record', record(2, '{"reason":"ended","code":4000}'), ['ended', 4000]],
      ['a close record of any other kind', record(9, '{"reason":"kicked"}'), ['kicked', 0]],
      ['a close record that is no JSON', record(2, '{oops'), ['', 0]],
      ['a close record that is JSON null', record(2, 'null'), ['', 0]],
    ];
    for (const [name, close, expected] of closeCases) {
      test(`on ${name}, forgetting the connection`, async () => {
        const c = await connected(5);
        c.shell.take('qm_live_recv').resolve(recvAnswer(close, record(1, [1])));
        await c.page.settle();
        assert.deepEqual(c.log, [['close', ...expected]]);
        const forget = c.shell.take('qm_live_close');
        assert.deepEqual(plain(forget.args), {id: 5});
        forget.reject('gone');
        await c.page.settle();
        assert.deepEqual(c.shell.pending, []);
      });
    }

    test('with "gone" when a receive fails', async () => {
      const c = await connected(5);
      c.shell.take('qm_live_recv').reject('not_found: no connection');
      await c.page.settle();
      assert.deepEqual(c.log, [['close', 'gone', 0]]);
      assert.deepEqual(plain(c.shell.take('qm_live_close').args), {id: 5});
    });

    test('when the page closes: no close handler, nothing sent after', async () => {
      const c = await connected(5);
      c.t.close();
      c.t.close();
      c.t.send(new Uint8Array([1]));
      await c.page.settle();
      assert.deepEqual(plain(c.shell.take('qm_live_close').args), {id: 5});
      // The receive under way answers, but nothing more is read.
      c.shell.take('qm_live_recv').resolve(recvAnswer(record(0, '')));
      await c.page.settle();
      assert.deepEqual(c.log, []);
      assert.deepEqual(c.shell.pending, []);
    });

    test('when the page closes while opening: the id is forgotten once it comes', async () => {
      const c = await openTransport();
      c.t.send(new Uint8Array([1]));
      c.t.close();
      c.shell.take('qm_live_open').resolve(8);
      await c.page.settle();
      assert.deepEqual(plain(c.shell.take('qm_live_close').args), {id: 8});
      assert.deepEqual(c.shell.pending, []);
      assert.deepEqual(c.log, []);
    });
  });
});

describe('live members', () => {
  const cases = [
    [(l) => l.session(), 'qm_live_session', {}],
    [(l) => l.relayStop(), 'qm_live_relay_stop', {}],
    [(l) => l.advertise('t1', {app: 'cad'}), 'qm_live_advertise', {args: {tag: 't1', app: 'cad'}}],
    [(l) => l.advertise({room: 'R'}), 'qm_live_advertise', {args: {room: 'R', app: ''}}],
    [(l) => l.advertise({}, null), 'qm_live_advertise', {args: {room: '', app: ''}}],
    [(l) => l.unadvertise(0), 'qm_live_unadvertise', {args: {tag: ''}}],
    [(l) => l.unadvertise(null), 'qm_live_unadvertise', {args: {tag: ''}}],
    [(l) => l.unadvertise({room: 12}), 'qm_live_unadvertise', {args: {room: '12'}}],
    [(l) => l.relay('wss://h/r'), 'qm_live_relay', {args: {url: 'wss://h/r', ticket: ''}}],
    [(l) => l.relay(1, 2), 'qm_live_relay', {args: {url: '1', ticket: '2'}}],
  ];
  for (const [member, cmd, args] of cases) {
    test(`${cmd} ${JSON.stringify(args)}`, async () => {
      const page = loadBridge({flags: SUITE});
      await member(page.bridge.live);
      assert.deepEqual(page.calls.map((c) => [c.cmd, plain(c.args)]), [[cmd, args]]);
    });
  }

  test('browse clamps the wait time and sends a fraction as given', async () => {
    const table = [
      [99999, 5000],
      [50, 100],
      [0, 1500],
      [undefined, 1500],
      ['soon', 1500],
      [null, 1500],
      ['', 1500],
      [NaN, 1500],
      [100, 100],
      [101, 101],
      [5000, 5000],
      [-3, 100],
      ['250', 250],
      [250.7, 250.7],
      ['99.5', 100],
      [4999.25, 4999.25],
      [5000.5, 5000],
      [Infinity, 5000],
    ];
    for (const [ms, sent] of table) {
      const page = loadBridge({flags: SUITE});
      await page.bridge.live.browse('t', ms);
      assert.deepEqual(plain(page.calls[0].args), {args: {tag: 't', ms: sent}}, String(ms));
    }
  });

  test('exportState answers bytes; startFrom sends its bytes as the body', async () => {
    const page = loadBridge(
        {flags: SUITE, answer: (cmd) => (cmd === 'qm_live_export' ? new Uint8Array([1, 2]) : {running: true})});
    const state = await page.bridge.live.exportState();
    assert.equal(Object.prototype.toString.call(state), '[object Uint8Array]');
    assert.deepEqual([...state], [1, 2]);
    const bytes = new Uint8Array([9, 9]);
    assert.deepEqual(plain(await page.bridge.live.startFrom(bytes)), {running: true});
    assert.equal(page.calls[1].args, bytes);
    assert.throws(() => page.bridge.live.startFrom([1]), {name: 'TypeError'});
  });

  test('encrypts is plain false', () => {
    const {bridge} = loadBridge({flags: SUITE});
    assert.equal(bridge.live.encrypts, false);
  });
});

// u16 status, u32 header length, the header JSON, then the body.
function cloudAnswer(status, body) {
  const headers = Buffer.from('{}');
  const head = Buffer.alloc(6);
  head.writeUInt16BE(status, 0);
  head.writeUInt32BE(headers.length, 2);
  const bodyBytes = typeof body === 'string' ? Buffer.from(body) : Buffer.from(body);
  return new Uint8Array(Buffer.concat([head, headers, bodyBytes]));
}

describe('live signIn', () => {
  const assertion = (extra = {}) => JSON.stringify({data: {assertion: 'jwt', ...extra}});
  const cases = [
    ['no picture asked', [cloudAnswer(200, assertion())], {assertion: 'jwt', picture: null}],
    [
      'a picture',
      [cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(200, [1, 2, 3])],
      {assertion: 'jwt', picture: [1, 2, 3]}
    ],
    [
      'a picture of the largest size',
      [
        cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(200, new Uint8Array(16384))
      ],
      {assertion: 'jwt', picture: 16384}
    ],
    [
      'a picture too large',
      [
        cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(200, new Uint8Array(16385))
      ],
      {assertion: 'jwt', picture: null}
    ],
    [
      'an empty picture',
      [cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(200, '')],
      {assertion: 'jwt', picture: null}
    ],
    [
      'a picture that is not there',
      [cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(404, 'x')],
      {assertion: 'jwt', picture: null}
    ],
    [
      'a picture request that fails',
      [cloudAnswer(200, assertion({picture_sha256: 'ab'})), 'offline: no network'],
      {assertion: 'jwt', picture: null}
    ],
    [
      'an empty picture hash', [cloudAnswer(200, assertion({picture_sha256: ''}))],
      {assertion: 'jwt', picture: null}
    ],
    [
      'no data member', [cloudAnswer(200, JSON.stringify({assertion: 'top'}))],
      {assertion: 'top', picture: null}
    ],
    [
      'an empty data member', [cloudAnswer(200, JSON.stringify({data: '', assertion: 'top'}))],
      {assertion: 'top', picture: null}
    ],
    ['another status', [cloudAnswer(401, assertion())], null],
    ['a body that is no JSON', [cloudAnswer(200, '<html>')], null],
    ['a body of JSON null', [cloudAnswer(200, 'null')], null],
    [
      'an assertion that is no text', [cloudAnswer(200, JSON.stringify({data: {assertion: 5}}))],
      null
    ],
    ['a refused request', ['signed_out: sign in first'], null],
    ['an answer too short', [new Uint8Array([0, 200])], null],
  ];
  for (const [name, answers, expected] of cases) {
    test(name, async () => {
      const queue = [...answers];
      const page = loadBridge({
        flags: SUITE,
        answer: () => {
          const next = queue.shift();
          if (typeof next === 'string') throw next;
          return next;
        },
      });
      const got = await page.bridge.live.signIn('room-1');
      if (got !== null && got.picture !== null) {
        got.picture = got.picture.length === 16384 ? 16384 : [...got.picture];
      }
      assert.deepEqual(plain(got), expected);
      assert.equal(queue.length, 0);
    });
  }

  test('asks for an assertion for the audience, then the small avatar', async () => {
    const answers = [cloudAnswer(200, assertion({picture_sha256: 'ab'})), cloudAnswer(200, [1])];
    const page = loadBridge({flags: SUITE, answer: () => answers.shift()});
    await page.bridge.live.signIn(42);
    const sent = page.calls.map((c) => [c.cmd, Buffer.from(c.args).toString(), plain(c.options)]);
    assert.deepEqual(sent, [
      [
        'qm_cloud_request', '{"aud":"42"}', {
          headers: {
            'x-qm-method': 'POST',
            'x-qm-path': '/api/v1/live/assertion',
            'x-qm-content-type': 'application/json',
          },
        }
      ],
      [
        'qm_cloud_request', '', {
          headers: {
            'x-qm-method': 'GET',
            'x-qm-path': '/api/v1/me/avatar?size=64',
            'x-qm-content-type': 'application/octet-stream',
          },
        }
      ],
    ]);
  });
});
