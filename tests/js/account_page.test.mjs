// The sign-in page in a DOM, with the real word loader and lists and a scripted account bridge.
import {JSDOM} from 'jsdom';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {afterEach, test} from 'node:test';

const resource = (path) =>
    readFileSync(new URL(`../../resources/.shell/${path}`, import.meta.url), 'utf8');
const HOST = 'site.test';
const list = (tag) =>
    JSON.parse(resource(`lang/${tag}.json.in`).replaceAll('@QM_SITE_HOST@', HOST));
const loader = resource('i18n.js');
const pageScript = resource('account.js');
const html = resource('account.html');

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Each page's window is closed after its test: the page's minute timer would keep Node running.
const opened = [];
afterEach(() => {
  for (const window of opened.splice(0)) window.close();
});

// The page with `account` as the bridge's account member (none: no bridge at all).
async function open(account) {
  const dom = new JSDOM(html, {
    url: 'http://quillmar.localhost/.shell/account.html',
    runScripts: 'outside-only',
    beforeParse(window) {
      window.fetch = async (path) => {
        const tag = /^\/\.shell\/lang\/(.+)\.json$/.exec(path)?.[1];
        return {ok: true, status: 200, json: async () => list(tag)};
      };
      if (account) window.quillmarDesktop = {account};
    },
  });
  const {window} = dom;
  opened.push(window);
  window.eval(loader);
  window.eval(pageScript);
  for (let i = 0; i < 5; i++) await settle();
  const doc = window.document;
  const shown = () => [...doc.querySelectorAll('[data-view]')].filter((v) => !v.hidden)
                          .map((v) => v.dataset.view);
  return {window, doc, shown};
}

// A scripted account member: status() answers `first`; the test calls `push` for later pushes.
function scripted(first, overrides = {}) {
  const calls = [];
  const account = {
    listener: null,
    status: async () => (calls.push('status'), first),
    signIn: async () => (calls.push('signIn'), first),
    cancel: async () => (calls.push('cancel'), {state: 'signed_out'}),
    signOut: async () => (calls.push('signOut'), {state: 'signed_out'}),
    openDevicePage: async () => (calls.push('open'), null),
    closeWindow: async () => (calls.push('close'), null),
    onChange(cb) { this.listener = cb; },
    ...overrides,
  };
  return {account, calls};
}

const now = () => Math.floor(Date.now() / 1000);

test('without the bridge the page says it works only in the desktop app', async () => {
  const {doc} = await open(null);
  assert.equal(doc.body.textContent, 'This window works only inside the Quillmar desktop app.');
});

test('the waiting view shows the code and the minutes left', async () => {
  const cases = [
    [90, 'The code works for 2 more minutes.'],
    [30, 'The code works for 1 more minute.'],
    [-5, 'The code has run out.'],
  ];
  for (const [ahead, text] of cases) {
    const {account} = scripted({state: 'waiting', code: 'AB-12', expiresAt: now() + ahead});
    const {doc, shown} = await open(account);
    assert.deepEqual(shown(), ['waiting']);
    assert.equal(doc.getElementById('code').textContent, 'AB-12');
    assert.equal(doc.getElementById('left').textContent, text);
    assert.equal(doc.activeElement.dataset.action, 'open');
    assert.equal(doc.title, `Sign in to ${HOST}`);
  }
});

test('who is signed in, as text', async () => {
  const cases = [
    [{name: 'Ana', email: 'a@x.test'}, 'Ana (a@x.test)'],
    [{name: null, email: 'a@x.test'}, 'a@x.test'],
    [{name: null, email: null}, 'Signed in.'],
    [null, 'Signed in.'],
    [{name: '<img src=x onerror=alert(1)>', email: null}, '<img src=x onerror=alert(1)>'],
  ];
  for (const [user, text] of cases) {
    const {account} = scripted({state: 'signed_in', user});
    const {doc, shown} = await open(account);
    assert.deepEqual(shown(), ['signed_in']);
    assert.equal(doc.getElementById('who').textContent, text);
    assert.equal(doc.querySelector('img'), null);
    assert.equal(doc.activeElement.dataset.action, 'close');
  }
});

test('reasons are translated, other messages shown as they come', async () => {
  const cases = [
    [{reason: 'error', message: 'Site says no.'}, 'Site says no.'],
    [{reason: 'keystore', message: 'refused (no credential store).'},
     "This computer's credential store refused the sign-in."],
    [{reason: 'revoked', message: 'x'},
     `This computer was signed out on ${HOST}. Sign in again to use your cloud drawings; ` +
         'nothing on this computer was lost.'],
    [{reason: null, message: null}, ''],
  ];
  for (const [fields, text] of cases) {
    const {account} = scripted({state: 'signed_out', ...fields});
    const {doc, shown} = await open(account);
    assert.deepEqual(shown(), ['signed_out']);
    const note = doc.querySelector('[data-reason]');
    assert.equal(note.textContent, text);
    assert.equal(note.hidden, text === '');
  }
});

test('buttons, pushes, failures and Escape', async () => {
  const {account, calls} = scripted({state: 'signed_out'}, {
    signIn: async () => {
      calls.push('signIn');
      throw new Error('network: Could not connect');
    },
  });
  const {window, doc, shown} = await open(account);
  doc.querySelector('[data-action=sign-in]').click();
  await settle();
  await settle();
  assert.deepEqual(shown(), ['signed_out']);
  assert.equal(doc.querySelector('[data-reason]').textContent, 'Could not connect');

  account.listener({state: 'waiting', code: 'QQ-1'});
  assert.deepEqual(shown(), ['waiting']);
  doc.querySelector('[data-action=open]').click();
  doc.querySelector('[data-action=cancel]').click();
  await settle();
  assert.deepEqual(shown(), ['signed_out']);
  for (const state of ['unknown', 'off']) {
    account.listener({state});
    assert.deepEqual(shown(), []);
  }
  doc.dispatchEvent(new window.KeyboardEvent('keydown', {key: 'Escape'}));
  assert.deepEqual(calls, ['status', 'signIn', 'open', 'cancel', 'close']);
});
