'use strict';
// Breakpoints: in the main program and in a module imported later (the
// unverified -> verified change), conditions, hit conditions, log points.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, lineOf, program, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };

test('a breakpoint in the main program and one in a module imported later', opts, withSession(async (s) => {
  const blank = lineOf('later_import.py', 'blank-before-call');
  const call = lineOf('later_import.py', 'call-before');
  const body = lineOf('later_mod.py', 'triple-body');
  const answers = await s.launch({ program: 'later_import.py' }, {
    breakpoints: { 'later_import.py': [{ line: blank }], 'later_mod.py': [{ line: body }] },
  });
  const main = answers['later_import.py'][0];
  const later = answers['later_mod.py'][0];
  // A line without code moves to the next line that has code.
  assert.equal(main.verified, true);
  assert.equal(main.line, call);
  assert.equal(later.verified, false);
  assert.notEqual(main.id, later.id);

  const first = await s.stopped('breakpoint', 'later_import.py', call);
  assert.deepEqual(first.event.body.hitBreakpointIds, [main.id]);
  await s.run('continue', first.threadId);

  const changed = await s.next('breakpoint');
  assert.equal(changed.body.reason, 'changed');
  assert.equal(changed.body.breakpoint.id, later.id);
  assert.equal(changed.body.breakpoint.verified, true);
  assert.equal(changed.body.breakpoint.line, body);
  const second = await s.stopped('breakpoint', 'later_mod.py', body);
  assert.deepEqual(second.event.body.hitBreakpointIds, [later.id]);
  assert.equal(second.top.name, 'triple');
  assert.equal((await s.evaluate('v', second.top.id)).result, '4');
  // Both files are among the loaded sources now, and the source request reads one.
  const loaded = (await s.dc.send('loadedSources', {})).body.sources.map((x) => x.path);
  assert.ok(loaded.includes(program('later_import.py')) && loaded.includes(program('later_mod.py')),
    JSON.stringify(loaded));
  const text = (await s.dc.sourceRequest({ source: { path: program('later_mod.py') }, sourceReference: 0 })).body;
  assert.ok(text.content.includes('def triple(v):'));
  await s.run('continue', second.threadId);
  await s.exited(0);
  assert.equal(s.output('stdout'), 'tripled 12\n');
  assert.equal(s.all('stopped').length, 2);
}));

// The values of `i` at each stop of a breakpoint on the loop body, until
// the program ends.
async function loopStops(s, bp) {
  bp.line = lineOf('loops.py', 'loop-body');
  const answers = await s.launch({ program: 'loops.py' }, { breakpoints: { 'loops.py': [bp] } });
  assert.equal(answers['loops.py'][0].verified, true);
  const seen = [];
  for (;;) {
    const ev = await s.next(['stopped', 'exited']);
    if (ev.event === 'exited') {
      assert.equal(ev.body.exitCode, 0);
      break;
    }
    assert.equal(ev.body.reason, 'breakpoint');
    const st = await s.dc.stackTraceRequest({ threadId: ev.body.threadId });
    assert.equal(st.body.stackFrames[0].line, bp.line);
    seen.push((await s.evaluate('i', st.body.stackFrames[0].id)).result);
    await s.run('continue', ev.body.threadId);
  }
  return seen;
}

test('a condition stops only where it holds', opts, withSession(async (s) => {
  assert.deepEqual(await loopStops(s, { condition: 'i % 4 == 3' }), ['3', '7']);
}));

test('hit conditions: the Nth hit, >= N, % N', opts, async () => {
  const cases = [['3', ['2']], ['>= 9', ['8', '9']], ['% 5', ['4', '9']]];
  for (const [hitCondition, expected] of cases) {
    await withSession(async (s) => {
      assert.deepEqual(await loopStops(s, { hitCondition }), expected, `hitCondition ${hitCondition}`);
    })();
  }
});

test('a log point prints its message and does not stop', opts, withSession(async (s) => {
  const after = lineOf('loops.py', 'after-loop');
  await s.launch({ program: 'loops.py' }, { breakpoints: { 'loops.py': [
    { line: lineOf('loops.py', 'loop-body'), logMessage: 'i={i} acc={acc * 10}' },
    { line: after },
  ] } });
  const stop = await s.stopped('breakpoint', 'loops.py', after);
  const expected = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((i) => `i=${i} acc=${(i * (i - 1) / 2) * 10}\n`).join('');
  assert.equal(s.output('console').split('\n').filter((l) => l.startsWith('i=')).join('\n') + '\n', expected);
  assert.ok(s.output('console').includes(expected), 'log lines in order, each with its newline');
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.all('stopped').length, 1);
  assert.equal(s.output('stdout'), 'total 45\n');
}));

test('breakpoints set again replace the earlier ones', opts, withSession(async (s) => {
  const body = lineOf('loops.py', 'loop-body');
  const after = lineOf('loops.py', 'after-loop');
  await s.launch({ program: 'loops.py' }, { breakpoints: { 'loops.py': [{ line: body }] } });
  const stop = await s.stopped('breakpoint', 'loops.py', body);
  const r = await s.dc.setBreakpointsRequest({ source: { path: program('loops.py') },
    breakpoints: [{ line: after }] });
  assert.equal(r.body.breakpoints.length, 1);
  assert.equal(r.body.breakpoints[0].verified, true);
  await s.run('continue', stop.threadId);
  await s.stopped('breakpoint', 'loops.py', after);
  assert.equal(s.all('stopped').length, 2);
}));
