import {JSDOM} from 'jsdom';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {describe, test} from 'node:test';

const resource = (path) =>
    readFileSync(new URL(`../../resources/.shell/${path}`, import.meta.url), 'utf8');
const loader = resource('i18n.js');
const HOST = 'site.test';
// The word lists as the build writes them, with the site's host in place.
const builtList = (tag) =>
    JSON.parse(resource(`lang/${tag}.json.in`).replaceAll('@QM_SITE_HOST@', HOST));

// A shell page with the loader, in a browser whose choices the test gives.
async function page(
    {stored, storageFails = false, cookie, languages = [], language = 'en-US', lists, body = ''} =
        {}) {
  const served = lists ?? {en: builtList('en'), 'es-MX': builtList('es-MX')};
  const fetched = [];
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, {
    url: 'http://quillmar.localhost/.shell/account.html',
    runScripts: 'outside-only',
    beforeParse(window) {
      Object.defineProperty(window.navigator, 'languages', {get: () => languages});
      Object.defineProperty(window.navigator, 'language', {get: () => language});
      if (storageFails) {
        Object.defineProperty(window, 'localStorage', {
          get() { throw new window.DOMException('denied', 'SecurityError'); },
        });
      } else if (stored !== undefined) {
        window.localStorage.setItem('quillmar.orvane.lang', stored);
      }
      if (cookie !== undefined) window.document.cookie = `qm_lang=${cookie}`;
      window.fetch = async (path) => {
        fetched.push(path);
        const tag = /^\/\.shell\/lang\/(.+)\.json$/.exec(path)?.[1];
        const list = served[tag];
        if (list === undefined) return {ok: false, status: 404, json: async () => ({})};
        if (list instanceof Error) throw list;
        return {ok: true, status: 200, json: async () => JSON.parse(JSON.stringify(list))};
      };
      window.eval(loader);
    },
  });
  const i18n = await dom.window.qmShellI18n.ready;
  return {window: dom.window, i18n, fetched};
}

describe('language choice', () => {
  const cases = [
    ['browser es-AR', {languages: ['es-AR']}, 'es-MX'],
    ['browser de-DE', {languages: ['de-DE']}, 'en'],
    ['browser fr, then es', {languages: ['fr-FR', 'es']}, 'es-MX'],
    ['browser es-419', {languages: ['es-419']}, 'es-MX'],
    ['browser en-GB', {languages: ['en-GB', 'es-MX']}, 'en'],
    ['no list, single browser language', {languages: [], language: 'es-ES'}, 'es-MX'],
    ['nothing available', {languages: ['fr', 'de'], language: 'fr'}, 'en'],
    ['stored en over cookie es-MX', {stored: 'en', cookie: 'es-MX', languages: ['es']}, 'en'],
    ['stored ES-mx with blanks', {stored: ' ES-mx ', languages: ['en']}, 'es-MX'],
    [
      'stored French falls through to the cookie', {stored: 'fr', cookie: 'es', languages: ['en']},
      'es-MX'
    ],
    ['stored empty falls through', {stored: '', languages: ['es']}, 'es-MX'],
    ['cookie percent-encoded', {cookie: 'es%2Dmx', languages: ['en']}, 'es-MX'],
    ['cookie that does not decode', {cookie: '%E0%A4%A', languages: ['es']}, 'es-MX'],
    ['cookie that does not decode, then English', {cookie: 'es%ZZ', languages: ['en']}, 'en'],
    ['storage that refuses', {storageFails: true, cookie: 'es-MX', languages: ['en']}, 'es-MX'],
    ['a bare dash matches nothing', {stored: '-', languages: ['es']}, 'es-MX'],
  ];
  for (const [name, options, locale] of cases) {
    test(name, async () => {
      const {window, i18n, fetched} = await page(options);
      assert.equal(i18n.locale, locale);
      assert.equal(window.document.documentElement.lang, locale);
      const lists = locale === 'en' ? ['/.shell/lang/en.json'] :
                                      ['/.shell/lang/en.json', '/.shell/lang/es-MX.json'];
      assert.deepEqual(fetched, lists);
    });
  }
});

describe('t', () => {
  const left = 'desktop.account.waiting.left';
  const cases = [
    ['en', left, {n: 1}, 'The code works for 1 more minute.'],
    ['en', left, {n: 5}, 'The code works for 5 more minutes.'],
    ['en', left, {n: 0}, 'The code works for 0 more minutes.'],
    ['en', left, undefined, 'The code works for {n} more minutes.'],
    ['es-MX', left, {n: 1}, 'El código vale 1 minuto más.'],
    ['es-MX', left, {n: 2}, 'El código vale 2 minutos más.'],
    ['en', 'desktop.account.title', undefined, `Sign in to ${HOST}`],
    ['es-MX', 'desktop.account.open_device', {}, `Abrir ${HOST}/device`],
    ['en', 'desktop.nothing', {n: 1}, 'desktop.nothing'],
    ['en', '@locale', undefined, 'en'],
  ];
  for (const [stored, key, fills, text] of cases) {
    test(`${stored} ${key} ${JSON.stringify(fills)}`, async () => {
      const {i18n} = await page({stored});
      assert.equal(i18n.t(key, fills), text);
    });
  }

  test('picks "=n" before the plural category, then "other", then the key', async () => {
    const {i18n} = await page({
      lists: {
        en: {
          exact: {'=1': 'exactly one', one: 'one {n}', other: '{n}'},
          few: {one: 'one {n}', few: 'x'}
        }
      },
    });
    assert.deepEqual(
        [
          i18n.t('exact', {n: 1}), i18n.t('exact', {n: 3}), i18n.t('few', {n: 1}),
          i18n.t('few', {n: 2})
        ],
        ['exactly one', '3', 'one 1', 'few']);
  });

  test('fills only the markers it has, from the fills\' own members', async () => {
    const {i18n} = await page({lists: {en: {k: '{a} {b} {toString} {a_1} { a } {}'}}});
    assert.equal(i18n.t('k', {a: 1, a_1: 'z'}), '1 {b} {toString} z { a } {}');
  });

  test('the chosen list lies over English, a plural object replaced whole', async () => {
    const {i18n} = await page({
      stored: 'es-MX',
      lists: {
        en: {a: 'A', b: 'B', p: {'=1': 'exactly one', other: '{n} things'}},
        'es-MX': {a: 'Á', p: {other: '{n} cosas'}, n: null},
      },
    });
    assert.deepEqual(
        [i18n.t('a'), i18n.t('b'), i18n.t('p', {n: 1}), i18n.t('n')], ['Á', 'B', '1 cosas', 'n']);
  });
});

describe('data-t', () => {
  const body =
      '<h1 data-t="desktop.account.title">x</h1><p data-t="desktop.account.waiting.left"></p>' +
      '<p data-t="no.such.key">y</p>';

  test('fills every marked element before ready', async () => {
    const {window} = await page({stored: 'es-MX', body});
    const texts = [...window.document.querySelectorAll('[data-t]')].map((e) => e.textContent);
    assert.deepEqual(
        texts, [`Iniciar sesión en ${HOST}`, 'El código vale {n} minutos más.', 'no.such.key']);
  });

  test('shows the keys when no list can be had', async () => {
    const {window, i18n} = await page({stored: 'es-MX', body, lists: {en: new Error('offline')}});
    const texts = [...window.document.querySelectorAll('[data-t]')].map((e) => e.textContent);
    assert.deepEqual(
        texts, ['desktop.account.title', 'desktop.account.waiting.left', 'no.such.key']);
    assert.equal(i18n.locale, 'es-MX');
  });

  test('the global is frozen and fixed', async () => {
    const {window} = await page();
    const d = Object.getOwnPropertyDescriptor(window, 'qmShellI18n');
    assert.deepEqual([d.writable, d.configurable], [false, false]);
    assert.ok(Object.isFrozen(d.value));
    assert.ok(Object.isFrozen(await d.value.ready));
  });
});

test('both word lists have the same keys and every plural has its "other" form', () => {
  const keys = (list) => Object.keys(list).filter((k) => !k.startsWith('@'));
  const en = builtList('en');
  const es = builtList('es-MX');
  assert.deepEqual(keys(es), keys(en));
  for (const list of [en, es]) {
    for (const key of keys(list)) {
      const value = list[key];
      assert.ok(typeof value === 'string' || typeof value.other === 'string', key);
    }
  }
  assert.deepEqual(Object.keys(en['@context']).filter((k) => !(k in en)), []);
});
