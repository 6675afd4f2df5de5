/*
 * The words of the shell's own pages, in the person's language (English or Mexican Spanish).
 *
 * A page includes this script, marks its static words with data-t="key" and awaits
 *   qmShellI18n.ready                       {t(key, fills), locale}
 * Before `ready` resolves, every element with data-t holds its text. t("a.b", {n: 3}) answers the
 * text of the key with each {name} marker filled from `fills`; a plural text takes the form "=3",
 * else the language's plural category of n ("one", "other"), else "other". A key with no text
 * answers the key itself. `locale` is "en" or "es-MX".
 *
 * The language is the suite's own choice (local storage "quillmar.orvane.lang"), else the apps'
 * (cookie "qm_lang"), else the browser's; English when none of them is available.
 */
(function() {
'use strict';

if ('qmShellI18n' in window) return;

const kAvailable = ['en', 'es-MX'];
const kFallback = 'en';
const kStorageKey = 'quillmar.orvane.lang';
const kCookieName = 'qm_lang';

const own = (object, name) => Object.prototype.hasOwnProperty.call(object, name);

function storedChoice() {
  try {
    return window.localStorage.getItem(kStorageKey);
  } catch (_) {
    return null;  // storage refused: no choice
  }
}

function cookieChoice() {
  let cookies = '';
  try {
    cookies = String(document.cookie);
  } catch (_) {
    return null;
  }
  for (const pair of cookies.split(';')) {
    const eq = pair.indexOf('=');
    if (eq < 0 || pair.slice(0, eq).trim() !== kCookieName) continue;
    try {
      return decodeURIComponent(pair.slice(eq + 1).trim());
    } catch (_) {
      return null;  // not percent-encoded text: no choice
    }
  }
  return null;
}

function browserChoices() {
  const languages = navigator.languages;
  if (languages && languages.length > 0) return Array.from(languages);
  return [navigator.language];
}

const primary = (tag) => tag.split('-')[0];

// An exact tag first, ignoring case, then the same primary language.
function match(candidate) {
  if (typeof candidate !== 'string') return null;
  const tag = candidate.trim().toLowerCase();
  if (tag === '') return null;
  for (const available of kAvailable) {
    if (available.toLowerCase() === tag) return available;
  }
  for (const available of kAvailable) {
    if (primary(available).toLowerCase() === primary(tag)) return available;
  }
  return null;
}

function chooseLanguage() {
  const candidates = [storedChoice(), cookieChoice(), ...browserChoices()];
  for (const candidate of candidates) {
    const tag = match(candidate);
    if (tag !== null) return tag;
  }
  return kFallback;
}

// A list that cannot be had counts as empty: the page then shows English, or the keys.
async function fetchList(tag) {
  try {
    const response = await fetch(`/.shell/lang/${tag}.json`);
    if (!response.ok) return {};
    const list = await response.json();
    return list !== null && typeof list === 'object' && !Array.isArray(list) ? list : {};
  } catch (_) {
    return {};
  }
}

function pluralCategory(locale, n) {
  try {
    return new Intl.PluralRules(locale).select(Number(n));
  } catch (_) {
    return 'other';
  }
}

function translator(locale, texts) {
  const pluralForm = (forms, n) => {
    for (const name of ['=' + n, pluralCategory(locale, n), 'other']) {
      if (own(forms, name)) return forms[name];
    }
    return undefined;
  };
  return function t(key, fills) {
    const name = String(key);
    let value = texts.get(name);
    if (value !== null && typeof value === 'object') {
      value = pluralForm(value, fills === undefined || fills === null ? undefined : fills.n);
    }
    if (value === undefined || value === null) return name;
    return String(value).replace(/\{([A-Za-z0-9_]+)\}/g, (marker, fill) => {
      return fills !== undefined && fills !== null && own(fills, fill) ? String(fills[fill]) :
                                                                         marker;
    });
  };
}

const whenParsed = () => new Promise((resolve) => {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => resolve(), {once: true});
  } else {
    resolve();
  }
});

async function load() {
  const locale = chooseLanguage();
  const [english, chosen] =
      await Promise.all([fetchList('en'), locale === 'en' ? {} : fetchList(locale)]);
  // The chosen list over English, key by key: a plural object replaces the English one whole.
  const texts = new Map(Object.entries(english));
  for (const [key, value] of Object.entries(chosen)) texts.set(key, value);
  const t = translator(locale, texts);
  await whenParsed();
  document.documentElement.lang = locale;
  for (const element of document.querySelectorAll('[data-t]')) {
    element.textContent = t(element.getAttribute('data-t'));
  }
  return Object.freeze({t, locale});
}

Object.defineProperty(window, 'qmShellI18n', {
  value: Object.freeze({ready: load()}),
  enumerable: true,
});
})();
