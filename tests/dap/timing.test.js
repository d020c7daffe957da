'use strict';
// A measurement, not an assertion: the time from the launch request to
// the first stop, and per `next`.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, PY_VERSION, TEST_TIMEOUT } = require('./support');

test('timing of launch and next', { timeout: TEST_TIMEOUT }, withSession(async (s, t) => {
  const t0 = process.hrtime.bigint();
  await s.launch({ program: 'timing.py', stopOnEntry: true });
  let stop = await s.stopped('entry', 'timing.py', 2);
  const launchMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const steps = 20;
  const t1 = process.hrtime.bigint();
  for (let i = 0; i < steps; i++) {
    await s.run('next', stop.threadId);
    const ev = await s.next('stopped');
    assert.equal(ev.body.reason, 'step');
    stop = { threadId: ev.body.threadId };
  }
  const nextMs = Number(process.hrtime.bigint() - t1) / 1e6 / steps;
  const line = `timing: launch->stopped ${Math.round(launchMs)} ms, next ${nextMs.toFixed(1)} ms (py${PY_VERSION})`;
  // Shown in the test report, and on stderr for whoever runs the file alone.
  t.diagnostic(line);
  process.stderr.write(line + '\n');
  const last = await s.dc.stackTraceRequest({ threadId: stop.threadId, levels: 1 });
  assert.equal(last.body.stackFrames[0].line, 22);
}));
