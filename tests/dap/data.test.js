'use strict';
// Inspecting a stopped program: the stack with paging, scopes, nested
// containers with paging, evaluate in a caller's frame, setVariable that
// the program then sees.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, lineOf, program, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };
const P = 'data.py';

async function stopInInner(s) {
  const line = lineOf(P, 'inner-return');
  await s.launch({ program: P }, { breakpoints: { [P]: [{ line }] } });
  return s.stopped('breakpoint', P, line);
}

test('the stack: frames of the program only, paging, absolute paths', opts, withSession(async (s) => {
  const stop = await stopInInner(s);
  assert.deepEqual(stop.frames.map((f) => f.name), ['inner', 'outer', '<module>']);
  for (const f of stop.frames) assert.equal(f.source.path, program(P));
  const paged = await s.dc.stackTraceRequest({ threadId: stop.threadId, startFrame: 1, levels: 1 });
  assert.equal(paged.body.totalFrames, 3);
  assert.deepEqual(paged.body.stackFrames.map((f) => f.name), ['outer']);
  assert.equal(paged.body.stackFrames[0].line, stop.frames[1].line);
  const threads = (await s.dc.threadsRequest()).body.threads;
  assert.deepEqual(threads.map((t) => t.name), ['MainThread']);
  assert.equal(threads[0].id, stop.threadId);
}));

test('variables: nested containers, paging of a long list, objects, globals', opts, withSession(async (s) => {
  const stop = await stopInInner(s);
  const outer = stop.frames[1];
  const locals = await s.scope(outer.id, 'Locals');
  assert.deepEqual(Object.keys(locals.byName).sort(), ['big', 'nested', 'outer_val', 'pt']);
  assert.equal(locals.byName.outer_val.value, '42');
  assert.equal(locals.byName.outer_val.variablesReference, 0);

  const big = locals.byName.big;
  assert.equal(big.indexedVariables, 100);
  const page = await s.vars(big.variablesReference, { filter: 'indexed', start: 10, count: 3 });
  assert.deepEqual(page.list.map((v) => [v.name, v.value]), [['10', '10'], ['11', '11'], ['12', '12']]);

  const nested = await s.vars(locals.byName.nested.variablesReference);
  assert.deepEqual(Object.keys(nested.byName).sort(), ["'a'", "'b'", '7']);
  assert.equal(nested.byName['7'].value, "'seven'");
  const a = await s.vars(nested.byName["'a'"].variablesReference);
  assert.deepEqual(a.list.map((v) => [v.name, v.value]), [['0', '1'], ['1', '[2, 3]']]);
  const a1 = await s.vars(a.byName['1'].variablesReference);
  assert.deepEqual(a1.list.map((v) => [v.name, v.value]), [['0', '2'], ['1', '3']]);
  const b = await s.vars(nested.byName["'b'"].variablesReference);
  const c = await s.vars(b.byName["'c'"].variablesReference);
  assert.deepEqual(c.list.map((v) => [v.name, v.value]), [['0', '4'], ['1', '5']]);

  const pt = await s.vars(locals.byName.pt.variablesReference);
  assert.equal(pt.byName.x.value, '3');
  assert.equal(pt.byName.y.value, '4');

  // References handed out earlier still answer while the thread is stopped.
  const again = await s.vars(a.byName['1'].variablesReference);
  assert.deepEqual(again.list.map((v) => v.value), ['2', '3']);

  const globals = await s.scope(stop.top.id, 'Globals');
  assert.ok(globals.byName.Point, 'Point among the globals');
  assert.ok(globals.byName.outer, 'outer among the globals');
  const innerLocals = await s.scope(stop.top.id, 'Locals');
  assert.deepEqual(Object.keys(innerLocals.byName).sort(), ['depth', 'local_in_inner']);
  assert.equal(innerLocals.byName.local_in_inner.value, '20');
}));

test('evaluate in a frame that is not the top one, for watch, hover and repl', opts, withSession(async (s) => {
  const stop = await stopInInner(s);
  const outer = stop.frames[1].id;
  assert.equal((await s.evaluate('outer_val + 1', outer, 'watch')).result, '43');
  assert.equal((await s.evaluate('nested["b"]["c"][1]', outer, 'hover')).result, '5');
  assert.equal((await s.evaluate('depth', stop.top.id, 'watch')).result, '2');
  const listed = await s.evaluate('big[:3]', outer, 'repl');
  assert.equal(listed.result, '[0, 1, 2]');
  assert.ok(listed.variablesReference > 0, 'a list result can be expanded');
  // outer's locals are not visible from inner's frame.
  await assert.rejects(s.evaluate('outer_val', stop.top.id, 'watch'), /outer_val/);
  // A statement in the repl runs in that frame.
  await s.evaluate('outer_val = 50', outer, 'repl');
  assert.equal((await s.evaluate('outer_val', outer, 'watch')).result, '50');
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.output('stdout'), "outer_val=50 b={'c': (4, 5)} pt.x=3 big1=1 r=20\n");
}));

test('setVariable: a caller\'s local, a dict item, a list item, an attribute', opts, withSession(async (s) => {
  const stop = await stopInInner(s);
  const outerId = stop.frames[1].id;
  const scopes = (await s.dc.scopesRequest({ frameId: outerId })).body.scopes;
  const localsRef = scopes.find((x) => x.name === 'Locals').variablesReference;
  const locals = await s.vars(localsRef);

  let r = await s.dc.setVariableRequest({ variablesReference: localsRef, name: 'outer_val', value: '99' });
  assert.equal(r.body.value, '99');
  const nested = await s.vars(locals.byName.nested.variablesReference);
  const b = nested.byName["'b'"];
  r = await s.dc.setVariableRequest({ variablesReference: b.variablesReference, name: "'c'", value: '"changed"' });
  assert.equal(r.body.value, "'changed'");
  r = await s.dc.setVariableRequest({ variablesReference: locals.byName.big.variablesReference, name: '1', value: '-1' });
  assert.equal(r.body.value, '-1');
  r = await s.dc.setVariableRequest({ variablesReference: locals.byName.pt.variablesReference, name: 'x', value: '3 * 10' });
  assert.equal(r.body.value, '30');
  // And one in the top frame.
  const innerRef = (await s.dc.scopesRequest({ frameId: stop.top.id })).body.scopes
    .find((x) => x.name === 'Locals').variablesReference;
  await s.dc.setVariableRequest({ variablesReference: innerRef, name: 'local_in_inner', value: '7' });

  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.output('stdout'), "outer_val=99 b={'c': 'changed'} pt.x=30 big1=-1 r=7\n");
}));
