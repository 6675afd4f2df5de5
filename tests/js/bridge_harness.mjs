// Runs the bridge script in a fresh script context that stands in for a page's window: the
// framework's invoke function is a stub that records each call and answers through `answer`.
import {readFileSync} from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../resources/bridge.js', import.meta.url), 'utf8');

export function loadBridge({
  flags,
  answer = () => null,
  invoke = true,
  subFrame = false,
} = {}) {
  const calls = [];
  const listeners = {};
  const opened = [];
  const context = vm.createContext({TextEncoder, TextDecoder, btoa});
  vm.runInContext(
      'globalThis.window = globalThis; globalThis.self = globalThis; ' +
          'globalThis.top = globalThis; globalThis.parent = globalThis;',
      context,
  );
  if (subFrame) context.top = {};
  context.document = {
    fullscreenElement: null,
    addEventListener(type, fn) { (listeners[type] ??= []).push(fn); },
  };
  context.open = (...args) => {
    opened.push(args);
    return null;
  };
  if (flags !== undefined) context.__qmShellFlags = flags;
  if (invoke) {
    context.__qmInvoke = (cmd, args, options) => {
      calls.push({cmd, args, options});
      return Promise.resolve().then(() => answer(cmd, args, options));
    };
  }
  const run = () => vm.runInContext(source, context, {filename: 'bridge.js'});
  run();
  return {
    window: context,
    bridge: context.quillmarDesktop,
    calls,
    opened,
    run,
    fire(type) {
      for (const fn of listeners[type] ?? []) fn();
    },
    // Lets the promises the bridge started settle.
    settle: () => new Promise((resolve) => setImmediate(resolve)),
  };
}

// Values made inside the script context have that context's prototypes; a structured clone
// makes them comparable with deepStrictEqual.
export const plain = (value) => structuredClone(value);

export const SUITE = Object.freeze({account: true, suite: true, live: true, mobile: false});
