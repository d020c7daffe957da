'use strict';
// Exception breakpoints: raised, uncaught, the control-flow exceptions
// (stopped only when named), and exceptionInfo.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, lineOf, program, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };
const P = 'exceptions.py';
const L = (tag) => lineOf(P, tag);

// Runs exceptions.py under `exceptions` (setExceptionBreakpoints
// arguments) and returns, per stop, [line, exceptionId, breakMode,
// description], checking exceptionInfo's details on the way.
async function exceptionStops(s, exceptions) {
  await s.launch({ program: P }, { exceptions });
  const stops = [];
  for (;;) {
    const ev = await s.next(['stopped', 'exited']);
    if (ev.event === 'exited') {
      assert.equal(ev.body.exitCode, 1, 'an uncaught exception ends the program with 1');
      break;
    }
    assert.equal(ev.body.reason, 'exception');
    const st = await s.dc.stackTraceRequest({ threadId: ev.body.threadId });
    const top = st.body.stackFrames[0];
    assert.equal(top.source.path, program(P), `exception stop in ${top.name} at ${top.source.path}:${top.line}`);
    const info = (await s.dc.exceptionInfoRequest({ threadId: ev.body.threadId })).body;
    assert.equal(info.details.message, info.description);
    assert.ok(info.details.typeName.endsWith(info.exceptionId.split('.').pop()), info.details.typeName);
    if (info.exceptionId.endsWith('Error')) {
      assert.ok(info.details.stackTrace.includes(`${info.exceptionId.split('.').pop()}: ${info.description}`),
        info.details.stackTrace);
    }
    stops.push([st.body.stackFrames[0].line, info.exceptionId, info.breakMode, info.description]);
    await s.run('continue', ev.body.threadId);
  }
  await s.next('terminated');
  return stops;
}

test('the filters offered, uncaught on by default', opts, withSession(async (s) => {
  const caps = (await s.dc.initializeRequest()).body;
  const filters = caps.exceptionBreakpointFilters.map((f) => [f.filter, !!f.default]);
  assert.deepEqual(filters.sort(), [['raised', false], ['uncaught', true], ['userUnhandled', false]]);
  assert.equal(caps.supportsExceptionInfoRequest, true);
  assert.equal(caps.supportsExceptionOptions, true);
}));

test('uncaught stops once where the fatal exception was raised', opts, withSession(async (s) => {
  const stops = await exceptionStops(s, { filters: ['uncaught'] });
  assert.deepEqual(stops, [[L('raise-fatal'), '__main__.AppError', 'unhandled', 'fatal 7']]);
  assert.ok(s.output('stderr').includes('AppError: fatal 7'), s.output('stderr'));
}));

test('raised stops where each exception is raised, not at StopIteration or GeneratorExit', opts, withSession(async (s) => {
  const stops = await exceptionStops(s, { filters: ['raised'] });
  assert.deepEqual(stops, [
    [L('raise-handled'), 'ValueError', 'always', 'handled one'],
    [L('raise-fatal'), '__main__.AppError', 'always', 'fatal 7'],
  ]);
}));

test('StopIteration and GeneratorExit stop when named in exceptionOptions', opts, withSession(async (s) => {
  const stops = await exceptionStops(s, { filters: ['raised'], exceptionOptions: [
    { path: [{ names: ['StopIteration', 'GeneratorExit'] }], breakMode: 'always' },
  ] });
  // On 3.6-3.9 the interpreter also raises a StopIteration into the frame
  // of a for loop whose generator ends; whether that one shows is left open.
  const others = stops.filter((x) => !(x[0] === L('for-gen') && x[1] === 'StopIteration'));
  assert.deepEqual(others, [
    [L('raise-handled'), 'ValueError', 'always', 'handled one'],
    [L('next-empty'), 'StopIteration', 'always', ''],
    [L('gen3-yield'), 'GeneratorExit', 'always', ''],
    [L('raise-fatal'), '__main__.AppError', 'always', 'fatal 7'],
  ]);
}));

test('no filter: the program ends on its exception without a stop', opts, withSession(async (s) => {
  assert.deepEqual(await exceptionStops(s, { filters: [] }), []);
}));

// userUnhandled: an exception leaving the program's code for library code
// stops once, shown where the program raised it; one the program catches
// does not.  Without justMyCode every frame is the user's, so only an
// exception that ends a thread would stop.
for (const justMyCode of [true, false]) {
  test(`userUnhandled with justMyCode ${justMyCode}`, opts, withSession(async (s) => {
    await s.launch({ program: 'user_unhandled.py', justMyCode }, { exceptions: { filters: ['userUnhandled'] } });
    if (justMyCode) {
      const stop = await s.stopped('exception', 'user_unhandled.py', lineOf('user_unhandled.py', 'raise-user'));
      assert.equal(stop.top.name, 'boom');
      const info = (await s.dc.exceptionInfoRequest({ threadId: stop.threadId })).body;
      assert.deepEqual([info.exceptionId, info.breakMode], ['KeyError', 'userUnhandled']);
      await s.run('continue', stop.threadId);
    }
    await s.exited(0);
    assert.ok(s.all('stopped').length === (justMyCode ? 1 : 0), 'stops');
    assert.ok(s.output('stdout').includes('done'), s.output('stdout'));
  }));
}
