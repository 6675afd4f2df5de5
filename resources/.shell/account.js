/*
 * The sign-in page's behaviour: it shows the view of the account status's state, drives the
 * device-code sign-in through window.quillmarDesktop.account and takes its words from the shell's
 * word lists. A file of its own, not inline in the page, so that a site policy that allows only
 * scripts of the page's own origin still lets it run.
 */
'use strict';
(async () => {
  const REASONS = ['throttled', 'expired', 'denied', 'revoked', 'offline_signout', 'keystore'];
  const i18n = window.qmShellI18n;
  // Without the word loader every text shows its key, which still leaves the page usable.
  const {t} = i18n ? await i18n.ready : {t: (key) => key};
  const desktop = window.quillmarDesktop;
  const account = desktop && desktop.account;
  if (!account) {
    document.body.textContent = t('desktop.account.only_desktop');
    return;
  }

  const views = [...document.querySelectorAll('[data-view]')];
  const codeBox = document.getElementById('code');
  const leftLine = document.getElementById('left');
  const whoLine = document.getElementById('who');
  const reasonNote = document.querySelector('[data-reason]');
  let timer = null;

  // Everything the site supplies goes in as text, never as markup.
  const said = (s) => (REASONS.includes(s.reason) ? t('desktop.reason.' + s.reason) : s.message || '');

  const who = (user) => {
    if (user && user.name) return user.email ? `${user.name} (${user.email})` : String(user.name);
    if (user && user.email) return String(user.email);
    return t('desktop.account.signed_in.who');
  };

  const showLeft = (expiresAt) => {
    const left = Math.max(0, expiresAt - Math.floor(Date.now() / 1000));
    leftLine.textContent = left > 0
      ? t('desktop.account.waiting.left', {n: Math.ceil(left / 60)})
      : t('desktop.account.waiting.out');
  };

  function render(status) {
    const s = status && typeof status === 'object' ? status : {};
    const shown = views.find((v) => v.dataset.view === s.state);
    for (const v of views) v.hidden = v !== shown;
    const note = said(s);
    reasonNote.textContent = note;
    reasonNote.hidden = !note;
    if (s.state === 'waiting') codeBox.textContent = typeof s.code === 'string' ? s.code : '';
    if (s.state === 'signed_in') whoLine.textContent = who(s.user);
    clearInterval(timer);
    timer = null;
    leftLine.textContent = '';
    if (s.state === 'waiting' && typeof s.expiresAt === 'number') {
      showLeft(s.expiresAt);
      timer = setInterval(() => showLeft(s.expiresAt), 15000);
    }
    const primary = shown && shown.querySelector('button.primary');
    if (primary) primary.focus();
  }

  const failed = (e) => {
    const text = String((e && e.message) || e);
    render({state: 'signed_out', message: text.replace(/^[a-z_]+: /, '')});
  };

  const actions = {
    'sign-in': () => account.signIn().then(render),
    'cancel': () => account.cancel().then(render),
    'sign-out': () => account.signOut().then(render),
    'open': () => account.openDevicePage(),
    'close': () => account.closeWindow(),
  };
  document.addEventListener('click', (ev) => {
    const button = ev.target.closest && ev.target.closest('button[data-action]');
    const act = button && actions[button.dataset.action];
    if (act) act().catch(failed);
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') account.closeWindow().catch(() => {});
  });

  account.onChange(render);
  account.status().then(render, failed);
})();
