// Runs the bridge script in a fresh script context that stands in for a page's window: the
// framework's invoke function is a stub that records each call and answers through `answer`.
import {bridgeSource as source} from './joined_bridge.mjs';
import vm from 'node:vm';

// What the desktop bridge put on the wire in every page made here: every command it called, those
// it sent bytes to as the whole body, and those whose answers the tests gave as bytes (and the
// bridge took).
export const wire = {commands: new Set(), rawBodies: new Set(), rawAnswers: new Set()};

// Bytes from any script context: its typed arrays have that context's prototypes.
const isByteValue = (value) => ['[object Uint8Array]', '[object ArrayBuffer]'].includes(
    Object.prototype.toString.call(value));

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
    const desktop = flags?.mobile !== true;
    context.__qmInvoke = (cmd, args, options) => {
      calls.push({cmd, args, options});
      if (desktop) wire.commands.add(cmd);
      if (desktop && isByteValue(args)) wire.rawBodies.add(cmd);
      const note = (value) => {
        if (desktop && isByteValue(value)) wire.rawAnswers.add(cmd);
      };
      return Promise.resolve().then(() => {
        const value = answer(cmd, args, options);
        // An answer the test settles later is noted when it comes; the bridge's own chain is
        // left as it is.
        if (typeof value?.then === 'function') value.then(note, () => {});
        else note(value);
        return value;
      });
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
