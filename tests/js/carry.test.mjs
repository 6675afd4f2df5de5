import {JSDOM, VirtualConsole} from 'jsdom';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {describe, test} from 'node:test';

const resource = (path) =>
    readFileSync(new URL(`../../resources/.shell/${path}`, import.meta.url), 'utf8');
// The page with its own script in place, as the shell serves the two.
const pageTag = '<script src="/.shell/carry.js"></script>';
const html = resource('carry.html').replace(pageTag, () => `<script>${resource('carry.js')}</script>`);
assert.ok(resource('carry.html').includes(pageTag));

// The carry-over page in a browser whose shell answers through `commands`. Time is simulated: each
// timer moves the clock on by its delay, so the 60 s deadline passes at once.
function page({query = '', commands = {}, before = () => {}} = {}) {
  const calls = [];
  const navigations = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (error) => {
    if (/navigation/.test(error.message)) navigations.push(error.message);
    else throw error;
  });
  const dom = new JSDOM(html, {
    url: `http://localhost/.shell/carry.html${query}`,
    runScripts: 'dangerously',
    virtualConsole,
    beforeParse(window) {
      let now = 1_000_000;
      window.Date.now = () => now;
      window.setTimeout = (fn, ms = 0) => {
        now += ms;
        setImmediate(fn);
        return 0;
      };
      window.__qmInvoke = async (command, args) => {
        calls.push([command, structuredClone(args)]);
        const answer = commands[command];
        if (answer === undefined) throw 'not_allowed';
        return typeof answer === 'function' ? answer(args, window) : answer;
      };
      before(window);
    },
  });
  const carry = dom.window.eval('qmCarry');
  return {window: dom.window, carry, calls, navigations};
}

// Encodes, travels as JSON text, decodes.
async function roundTrip(carry, value) {
  const text = JSON.stringify(await carry.encode(value));
  return {text, decoded: carry.decode(JSON.parse(text))};
}

describe('stored values through JSON', () => {
  test('tags what JSON cannot hold and gives the same kinds back', async () => {
    const {window: w, carry} = page({query: '?read=x', commands: {qm_carry_put: null}});
    const blob = new w.Blob(['hi'], {type: 'text/plain'});
    const file = new w.File([new Uint8Array([1, 2, 3])], 'a.bin', {type: 'x/y', lastModified: 7});
    const value = {
      map: new w.Map([[new w.Date(5), blob], ['k', 1]]),
      set: new w.Set([1, 'two']),
      big: 12345678901234567890n,
      u16: new w.Uint16Array([1, 65535]),
      big64: new w.BigInt64Array([-1n]),
      view: new w.DataView(new w.Uint8Array([9, 8, 7, 6]).buffer, 1, 2),
      ab: new w.Uint8Array([255, 0]).buffer,
      file,
      nan: NaN,
      inf: -Infinity,
      undef: undefined,
      list: [undefined, null, true, 'text', 1.5],
      $d: 'a member, not a date',
      $$x: 1,
    };
    const {text, decoded} = await roundTrip(carry, value);
    const encoded = JSON.parse(text);
    assert.deepEqual(encoded.map.$map[0][0], {$d: 5});
    assert.deepEqual(encoded.map.$map[0][1], {$blob: 'aGk=', type: 'text/plain'});
    assert.deepEqual(encoded.big, {$bi: '12345678901234567890'});
    assert.deepEqual(encoded.u16, {$ta: 'Uint16Array', b: 'AQD//w=='});
    assert.deepEqual(encoded.view, {$ta: 'DataView', b: 'CAc='});
    assert.deepEqual(encoded.nan, {$n: 'NaN'});
    assert.deepEqual(encoded.inf, {$n: '-Infinity'});
    assert.deepEqual(encoded.undef, {$u: 1});
    assert.deepEqual(encoded.file, {$blob: 'AQID', type: 'x/y', name: 'a.bin', lastModified: 7});
    assert.equal(encoded.$$d, 'a member, not a date');
    assert.equal(encoded.$$$x, 1);

    const [[date, gotBlob], [k, one]] = [...decoded.map];
    assert.equal(date.constructor.name, 'Date');
    assert.equal(date.getTime(), 5);
    assert.equal(gotBlob.constructor.name, 'Blob');
    assert.equal(gotBlob.type, 'text/plain');
    assert.equal(gotBlob.size, 2);
    assert.deepEqual([k, one], ['k', 1]);
    assert.deepEqual([...decoded.set], [1, 'two']);
    assert.equal(decoded.big, 12345678901234567890n);
    assert.equal(decoded.u16.constructor.name, 'Uint16Array');
    assert.deepEqual([...decoded.u16], [1, 65535]);
    assert.deepEqual([...decoded.big64], [-1n]);
    assert.equal(decoded.view.constructor.name, 'DataView');
    assert.equal(decoded.view.getUint8(0), 8);
    assert.equal(decoded.ab.constructor.name, 'ArrayBuffer');
    assert.equal(decoded.ab.byteLength, 2);
    assert.equal(decoded.file.constructor.name, 'File');
    assert.deepEqual([decoded.file.name, decoded.file.lastModified], ['a.bin', 7]);
    assert.ok(Number.isNaN(decoded.nan));
    assert.equal(decoded.inf, -Infinity);
    assert.ok('undef' in decoded && decoded.undef === undefined);
    assert.deepEqual(decoded.list, [undefined, null, true, 'text', 1.5]);
    assert.equal(decoded.$d, 'a member, not a date');
    assert.equal(decoded.$$x, 1);
  });

  test('the first tag decides and unknown view names give bytes', () => {
    const {carry} = page({query: '?read=x', commands: {qm_carry_put: null}});
    assert.equal(carry.decode({$u: 1, $d: 5}), undefined);
    assert.equal(carry.decode({$d: 5, $map: []}).getTime(), 5);
    assert.equal(carry.decode({$ta: 'Nonsense', b: 'AQI='}).constructor.name, 'Uint8Array');
  });
});

describe('reader', () => {
  test('hands over all local storage under its slug', async () => {
    const {carry, calls} = page({
      query: '?read=tovarine',
      commands: {qm_carry_put: null},
      before(window) {
        window.localStorage.setItem('a', '1');
        window.localStorage.setItem('b', 'two');
      },
    });
    await carry.done;
    assert.equal(calls.length, 1);
    const [command, args] = calls[0];
    assert.equal(command, 'qm_carry_put');
    assert.equal(args.slug, 'tovarine');
    assert.deepEqual(JSON.parse(args.data), {ls: {a: '1', b: 'two'}, dbs: []});
  });

  test('hands over the failure when reading fails', async () => {
    const {carry, calls} = page({
      query: '?read=selvanor',
      commands: {qm_carry_put: null},
      before(window) {
        window.indexedDB = {databases: async () => { throw new Error('no access'); }};
      },
    });
    await carry.done;
    assert.deepEqual(JSON.parse(calls[0][1].data), {error: 'no access'});
  });
});

describe('hub', () => {
  test('adds what the suite lacks, reports each app and moves to the hub page', async () => {
    let takes = 0;
    const {carry, calls, navigations, window} = page({
      commands: {
        qm_carry_plan: ['tovarine', 'selvanor', 'pellodine'],
        qm_carry_take({slug}, w) {
          if (slug === 'tovarine') {
            // Nothing on the first take; the reader's data has arrived by the second.
            if (takes++ === 0) return null;
            return JSON.stringify({ls: {theme: 'dark', lang: 'es-MX'}, dbs: []});
          }
          if (slug === 'selvanor') return JSON.stringify({error: 'blocked'});
          return null;  // pellodine never hands anything over
        },
        qm_carry_done: null,
      },
      before(window) {
        window.localStorage.setItem('lang', 'en');
      },
    });
    await carry.done;
    assert.equal(window.localStorage.getItem('theme'), 'dark');
    assert.equal(window.localStorage.getItem('lang'), 'en');
    const done = calls.filter(([command]) => command === 'qm_carry_done').map(([, args]) => args);
    assert.deepEqual(done, [
      {slug: 'tovarine', ok: true, result: {ls: 1, lsKept: 1, dbs: []}},
      {slug: 'selvanor', ok: false, result: {error: 'blocked'}},
      {slug: 'pellodine', ok: false, result: {error: 'timeout'}},
    ]);
    assert.equal(navigations.length, 1);
    assert.equal(window.document.getElementById('status').textContent, 'pellodine\u2026');
    assert.equal(typeof window.__qmCarry, 'function');
  });

  test('after the deadline the remaining apps time out without a take', async () => {
    const {carry, calls} = page({
      commands: {qm_carry_plan: ['tovarine', 'selvanor'], qm_carry_take: null, qm_carry_done: null},
    });
    await carry.done;
    const commands = calls.map(([command, args]) => `${command} ${args.slug ?? ''}`.trim());
    assert.equal(commands.filter((c) => c === 'qm_carry_take selvanor').length, 0);
    assert.deepEqual(commands.filter((c) => c.startsWith('qm_carry_done')),
                     ['qm_carry_done tovarine', 'qm_carry_done selvanor']);
  });

  test('a failed plan goes to the hub page at once', async () => {
    const {carry, calls, navigations} = page({commands: {}});
    await carry.done;
    assert.deepEqual(calls.map(([command]) => command), ['qm_carry_plan']);
    assert.equal(navigations.length, 1);
  });
});
