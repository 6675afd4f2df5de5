// Runs a script the shell pushes into a page, in a bare window. Arguments: the script's file, the
// name of the page's hook, and "with" or "without" that hook defined. Prints as JSON every call
// the script made, in order: {"hook": [arguments]} or {"invoke": [arguments]} for the page's
// invoke function. A script that throws ends the run with a failure.
import {readFileSync} from 'node:fs';
import vm from 'node:vm';

const [file, hook, defined] = process.argv.slice(2);
const calls = [];
const context = vm.createContext({});
vm.runInContext('globalThis.window = globalThis;', context);
context.__qmInvoke = (...args) => {
  calls.push({invoke: args});
  return Promise.resolve(null);
};
if (defined === 'with') context[hook] = (...args) => { calls.push({hook: args}); };
vm.runInContext(readFileSync(file, 'utf8'), context, {filename: 'pushed.js'});
process.stdout.write(JSON.stringify(calls));
