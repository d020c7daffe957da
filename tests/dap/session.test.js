'use strict';
// The session's ends: attach over TCP to a waiting program, disconnect
// with and without ending the program, terminate.
const test = require('node:test');
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session, withSession, lineOf, program, childEnv, debuggeeEnv, DEBUGGEE_PYTHON, ADAPTER_PYTHON,
  ADAPTER_MAIN, TEST_TIMEOUT, TIMEOUT } =
  require('./support');

const opts = { timeout: TEST_TIMEOUT };

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `check` every 50 ms until it is true or `ms` have passed.
async function waitFor(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await sleep(50);
  }
  return check();
}

// True when the process is gone (or a zombie nobody reaped yet).
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch (e) {
    return true;
  }
}

function tempMarker() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hookdap-test-'));
  return path.join(dir, 'marker');
}

// Launches disconnect.py to its first breakpoint (a second one follows).
async function stopInDisconnect(s, marker) {
  const P = 'disconnect.py';
  await s.launch({ program: P, args: [marker] }, { breakpoints: { [P]: [
    { line: lineOf(P, 'first') }, { line: lineOf(P, 'second') }] } });
  const stop = await s.stopped('breakpoint', P, lineOf(P, 'first'));
  // The program's output and its stop come by different ways: the stop may
  // be first.
  assert.ok(await waitFor(() => /pid \d+/.test(s.output('stdout')), TIMEOUT), 'the program wrote its pid');
  const pid = Number(/pid (\d+)/.exec(s.output('stdout'))[1]);
  return { stop, pid };
}

test('disconnect without terminating: the program runs to its end without stopping', opts, withSession(async (s) => {
  const marker = tempMarker();
  const { pid } = await stopInDisconnect(s, marker);
  await s.dc.disconnectRequest({ terminateDebuggee: false });
  assert.ok(await waitFor(() => fs.existsSync(marker), TIMEOUT), 'the program wrote its marker');
  assert.ok(await waitFor(() => gone(pid), TIMEOUT), 'the program ended');
  assert.equal(s.all('stopped').length, 1);
}));

test('disconnect with terminateDebuggee ends the program', opts, withSession(async (s) => {
  const marker = tempMarker();
  const { pid } = await stopInDisconnect(s, marker);
  await s.dc.disconnectRequest({ terminateDebuggee: true });
  assert.ok(await waitFor(() => gone(pid), TIMEOUT), 'the program ended');
  assert.equal(fs.existsSync(marker), false);
}));

test('terminate ends the program, then terminated', opts, withSession(async (s) => {
  const marker = tempMarker();
  const { pid } = await stopInDisconnect(s, marker);
  await s.dc.terminateRequest();
  await s.next('terminated');
  assert.ok(await waitFor(() => gone(pid), TIMEOUT), 'the program ended');
  assert.equal(fs.existsSync(marker), false);
}));

// Starts attach_target.py waiting for a client; resolves with the child
// and the port it listens on.
function startListening() {
  const child = cp.spawn(DEBUGGEE_PYTHON, ['-m', 'hookdap', '--listen', '127.0.0.1:0', '--wait-for-client',
    program('attach_target.py')], { env: childEnv(debuggeeEnv()), stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '', code: null };
  child.stdout.on('data', (d) => { out.stdout += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => { out.code = code; resolve(code); }));
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no listening line: ' + out.stderr)), TIMEOUT);
    child.stderr.on('data', (d) => {
      out.stderr += d;
      const m = /hookdap: listening on 127\.0\.0\.1:(\d+)/.exec(out.stderr);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', () => reject(new Error('exited before listening: ' + out.stderr)));
  });
  return { child, out, exited, port };
}

test('attach to a waiting program over TCP, stop, detach: the program runs to its end', opts, async () => {
  const target = startListening();
  try {
    const port = await target.port;
    await sleep(300);
    // It waits for the client: nothing of the program has run yet.
    assert.equal(target.out.stdout, '');
    await withSession(async (s) => {
      const line = lineOf('attach_target.py', 'attach-body');
      const answers = await s.configure('attach', { connect: { host: '127.0.0.1', port } },
        { breakpoints: { 'attach_target.py': [{ line }] } });
      assert.equal(answers['attach_target.py'][0].verified, true);
      const stop = await s.stopped('breakpoint', 'attach_target.py', line);
      assert.equal((await s.evaluate('i', stop.top.id)).result, '0');
      // Detach is the default for attach.
      await s.dc.disconnectRequest({});
    })();
    assert.equal(await Promise.race([target.exited, sleep(TIMEOUT).then(() => 'hung')]), 0);
    assert.equal(target.out.stdout, 'attached run done [0, 1, 4]\n');
  } finally {
    if (target.out.code === null) target.child.kill('SIGKILL');
  }
});

test('the adapter serves DAP over TCP with --port', opts, async () => {
  const adapter = cp.spawn(ADAPTER_PYTHON, [ADAPTER_MAIN, '--port', '0'],
    { env: childEnv(), stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    let stderr = '';
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no listening line: ' + stderr)), TIMEOUT);
      adapter.stderr.on('data', (d) => {
        stderr += d;
        const m = /listening on 127\.0\.0\.1:(\d+)/.exec(stderr);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
    });
    const s = new Session();
    await s.dc.start(port);
    try {
      await s.launch({ program: 'basic.py', stopOnEntry: true });
      const stop = await s.stopped('entry', 'basic.py', 2);
      await s.run('continue', stop.threadId);
      await s.exited(3);
      assert.equal(s.output('stdout'), 'result 13\n');
    } finally {
      await s.close();
    }
  } finally {
    adapter.kill('SIGKILL');
  }
});
