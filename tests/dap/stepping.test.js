'use strict';
// Stepping through a call, a generator and exceptions.  Return events are
// never stops: leaving a function lands on the caller's next line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, lineOf, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };
const P = 'stepping.py';
const L = (tag) => lineOf(P, tag);

// Launches stepping.py to a breakpoint on `tag`.
async function startAt(s, tag) {
  await s.launch({ program: P }, { breakpoints: { [P]: [{ line: L(tag) }] } });
  return s.stopped('breakpoint', P, L(tag));
}

test('a call: stepIn, next to the last line, next back to the caller; stepOut', opts, withSession(async (s) => {
  let stop = await startAt(s, 'call-callee');
  stop = await s.step('stepIn', stop, P, L('callee-first'));
  assert.equal(stop.top.name, 'callee');
  assert.deepEqual(stop.frames.map((f) => f.name), ['callee', 'main', '<module>']);
  stop = await s.step('next', stop, P, L('callee-last'));
  stop = await s.step('next', stop, P, L('call-consume'));
  assert.equal(stop.top.name, 'main');
  assert.equal((await s.evaluate('r', stop.top.id)).result, '4');
  // stepIn at a call, then stepOut at once.
  stop = await s.step('next', stop, P, L('call-risky'));
  stop = await s.step('stepIn', stop, P, lineOf(P, 'raise') - 1);
  assert.equal(stop.top.name, 'risky');
  stop = await s.step('stepOut', stop, P, L('call-catcher'));
  assert.equal((await s.evaluate('t', stop.top.id)).result, 'True');
  // next over a line whose call stops nowhere runs it whole.
  stop = await s.step('next', stop, P, lineOf(P, 'call-catcher') + 1);
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.output('stdout'), "4 [1, 5] True 'caught'\n");
}));

test('a generator: next at a yield resumes in the generator; stepOut reaches the consumer', opts, withSession(async (s) => {
  let stop = await startAt(s, 'yield-1');
  assert.equal(stop.top.name, 'gen');
  // The consumer's lines run between the two stops without stopping.
  stop = await s.step('next', stop, P, L('after-yield-1'));
  assert.equal(stop.top.name, 'gen');
  assert.deepEqual(stop.frames.map((f) => f.name), ['gen', 'consume', 'main', '<module>']);
  stop = await s.step('next', stop, P, L('yield-2'));
  stop = await s.step('stepOut', stop, P, L('append'));
  assert.equal(stop.top.name, 'consume');
  assert.equal((await s.evaluate('v', stop.top.id)).result, '5');
  assert.equal((await s.evaluate('out', stop.top.id)).result, '[1]');
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.all('stopped').length, 4);
}));

test('stepIn at a generator call stops in its body only when it is resumed', opts, withSession(async (s) => {
  let stop = await startAt(s, 'call-consume');
  stop = await s.step('stepIn', stop, P, L('for') - 1);
  stop = await s.step('next', stop, P, L('for'));
  stop = await s.step('stepIn', stop, P, L('yield-1'));
  assert.equal(stop.top.name, 'gen');
  stop = await s.step('next', stop, P, L('after-yield-1'));
  stop = await s.step('next', stop, P, L('yield-2'));
  // After the last yield the generator's next line is its end: next lands
  // on the consumer's line after the loop.
  stop = await s.step('next', stop, P, L('append') + 1);
  assert.equal(stop.top.name, 'consume');
}));

test('next over a line that raises stops in the handler, in the frame or the caller', opts, withSession(async (s) => {
  let stop = await startAt(s, 'raise');
  stop = await s.step('next', stop, P, L('risky-except'));
  stop = await s.step('next', stop, P, L('risky-handler'));
  assert.equal(stop.top.name, 'risky');
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.all('stopped').length, 3);
}));

test('next over a raise that leaves the frame stops in the caller\'s handler', opts, withSession(async (s) => {
  let stop = await startAt(s, 'call-thrower');
  stop = await s.step('stepIn', stop, P, L('thrower-raise'));
  assert.equal(stop.top.name, 'thrower');
  stop = await s.step('next', stop, P, L('catcher-except'));
  assert.equal(stop.top.name, 'catcher');
  stop = await s.step('next', stop, P, L('catcher-except') + 1);
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.all('stopped').length, 4);
}));
