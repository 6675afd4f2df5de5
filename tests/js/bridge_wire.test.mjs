// Which commands the desktop bridge calls, which it sends a raw body, and from which it reads a raw
// answer, as the bridge's own tests see it: they run here once more while the harness records the wire. The
// record is kept in tests/fixtures/bridge_wire.json, which the shell's command table is checked
// against; a change on either side must reach the other.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {wire} from './bridge_harness.mjs';
import './bridge.test.mjs';
import './bridge_hooks.test.mjs';
import './bridge_live.test.mjs';

const fixture = JSON.parse(
    readFileSync(new URL('../fixtures/bridge_wire.json', import.meta.url), 'utf8'));

// Registered after every imported test, so it runs when they are done.
test('the bridge calls, sends and reads raw exactly what the recorded wire says', () => {
  const sorted = (set) => [...set].sort();
  assert.deepEqual(
      {
        commands: sorted(wire.commands),
        raw_body: sorted(wire.rawBodies),
        raw_answer: sorted(wire.rawAnswers),
      },
      {
        commands: [...fixture.commands].sort(),
        raw_body: [...fixture.raw_body].sort(),
        raw_answer: [...fixture.raw_answer].sort(),
      });
});
