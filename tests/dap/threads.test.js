'use strict';
// Threads: two threads stopping in turn at one breakpoint, thread events,
// and pause of a busy loop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withSession, lineOf, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };

test('two threads stop in turn at the same breakpoint', opts, withSession(async (s) => {
  const line = lineOf('threads.py', 'worker-body');
  await s.launch({ program: 'threads.py' }, { breakpoints: { 'threads.py': [{ line }] } });
  const seen = [];
  for (let n = 0; n < 2; n++) {
    const stop = await s.stopped('breakpoint', 'threads.py', line);
    assert.equal(stop.top.name, 'worker');
    const tag = (await s.evaluate('tag', stop.top.id)).result;
    const threads = (await s.dc.threadsRequest()).body.threads;
    const me = threads.find((t) => t.id === stop.threadId);
    assert.ok(me, 'the stopped thread is listed');
    assert.equal(me.name, `worker-${tag}`);
    assert.ok(threads.some((t) => t.name === 'MainThread'));
    seen.push([tag, stop.threadId]);
    await s.run('continue', stop.threadId);
  }
  await s.exited(0);
  assert.deepEqual(seen.map((x) => x[0]).sort(), ['1', '2']);
  assert.notEqual(seen[0][1], seen[1][1]);
  assert.equal(s.all('stopped').length, 2);
  assert.equal(s.output('stdout'), 'joined\n');
  const started = s.all('thread').filter((e) => e.body.reason === 'started').map((e) => e.body.threadId);
  const exited = s.all('thread').filter((e) => e.body.reason === 'exited').map((e) => e.body.threadId);
  for (const [, id] of seen) {
    assert.ok(started.includes(id), `thread ${id} started event`);
    assert.ok(exited.includes(id), `thread ${id} exited event`);
  }
}));

test('pause stops a busy loop without calls; the program then runs on', opts, withSession(async (s) => {
  await s.launch({ program: 'busy.py' });
  await s.next('output', (e) => e.body.category === 'stdout' && e.body.output.includes('spinning'));
  const threads = (await s.dc.threadsRequest()).body.threads;
  assert.equal(threads.length, 1);
  await s.dc.pauseRequest({ threadId: threads[0].id });
  const stop = await s.stopped('pause', 'busy.py');
  assert.equal(stop.threadId, threads[0].id);
  assert.ok(['loop-head', 'loop-body', 'loop-if', 'loop-write'].map((t) => lineOf('busy.py', t)).includes(stop.top.line),
    `paused at line ${stop.top.line}`);
  assert.ok(Number((await s.evaluate('count', stop.top.id)).result) > 0);
  await s.evaluate('spinning = False', stop.top.id, 'repl');
  await s.run('continue', stop.threadId);
  await s.exited(0);
  assert.equal(s.output('stdout'), 'spinning\nloop ended\n');
  assert.equal(s.all('stopped').length, 1);
}));
