'use strict';
// Launching: stopping on entry, the launch attributes reaching the program,
// its output and its exit code.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { withSession, program, TEST_TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };

test('stopOnEntry stops at the first line, then the program runs to its exit code', opts, withSession(async (s) => {
  await s.launch({ program: 'basic.py', stopOnEntry: true });
  assert.equal(s.capabilities.supportsConfigurationDoneRequest, true);
  const stop = await s.stopped('entry', 'basic.py', 2);
  assert.equal(stop.top.name, '<module>');
  assert.ok(path.isAbsolute(stop.top.source.path));
  await s.run('continue', stop.threadId);
  await s.exited(3);
  assert.equal(s.output('stdout'), 'result 13\n');
  assert.equal(s.output('stderr'), 'done\n');
  assert.equal(s.all('stopped').length, 1);
}));

test('without stopOnEntry or breakpoints the program runs through', opts, withSession(async (s) => {
  await s.launch({ program: 'basic.py' });
  await s.exited(3);
  assert.equal(s.all('stopped').length, 0);
  assert.equal(s.output('stdout'), 'result 13\n');
}));

test('args, env and cwd reach a program', opts, withSession(async (s) => {
  await s.launch({ program: 'echo_env.py', args: ['a', 'b c'], env: { DAP_TEST_VAR: 'xyz' },
    cwd: __dirname });
  await s.exited(0);
  assert.equal(s.output('stdout'), 'args=a,b c env=xyz cwd=dap\n');
}));

test('a module launched by name runs with its arguments', opts, withSession(async (s) => {
  await s.launch({ module: 'echo_env', args: ['m'], env: { DAP_TEST_VAR: 'mod' },
    cwd: path.dirname(program('echo_env.py')) });
  await s.exited(0);
  assert.equal(s.output('stdout'), 'args=m env=mod cwd=programs\n');
}));
