'use strict';
// Bad input on the adapter's stdin, as raw bytes: malformed JSON, a wrong
// Content-Length, an unknown command, missing arguments.  Each gets an
// error response where the request can be identified, and the adapter
// answers the next good request.
const test = require('node:test');
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const { ADAPTER_PYTHON, ADAPTER_MAIN, DEBUGGEE_PYTHON, MODULE_DIR, childEnv, debuggeeEnv, program,
  TEST_TIMEOUT, TIMEOUT } = require('./support');

const opts = { timeout: TEST_TIMEOUT };

// The adapter on raw pipes, with a parser of what it sends.
function rawAdapter() {
  const child = cp.spawn(ADAPTER_PYTHON, [ADAPTER_MAIN], { env: childEnv(), stdio: ['pipe', 'pipe', 'pipe'] });
  const a = { child, messages: [], waiters: [], buf: Buffer.alloc(0), stderr: '' };
  child.stderr.on('data', (d) => { a.stderr += d; });
  child.stdout.on('data', (d) => {
    a.buf = Buffer.concat([a.buf, d]);
    for (;;) {
      const end = a.buf.indexOf('\r\n\r\n');
      if (end < 0) break;
      const m = /Content-Length: *(\d+)/i.exec(a.buf.slice(0, end).toString());
      assert.ok(m, 'the adapter sends a Content-Length header');
      const len = Number(m[1]);
      if (a.buf.length < end + 4 + len) break;
      a.messages.push(JSON.parse(a.buf.slice(end + 4, end + 4 + len).toString('utf8')));
      a.buf = a.buf.slice(end + 4 + len);
      a.waiters.slice().forEach((w) => w());
    }
  });
  a.write = (bytes) => child.stdin.write(bytes);
  a.frame = (body) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    a.write(`Content-Length: ${Buffer.byteLength(text, 'utf8')}\r\n\r\n${text}`);
  };
  // The next message of `type` (taken from the messages) satisfying `pred`.
  a.take = (type, pred) => new Promise((resolve, reject) => {
    const look = () => {
      const i = a.messages.findIndex((m) => m.type === type && pred(m));
      return i < 0 ? null : a.messages.splice(i, 1)[0];
    };
    const found = look();
    if (found) return resolve(found);
    const waiter = () => {
      const m = look();
      if (m) {
        clearTimeout(timer);
        a.waiters.splice(a.waiters.indexOf(waiter), 1);
        resolve(m);
      }
    };
    const timer = setTimeout(() => reject(new Error(`no ${type}; got ` + JSON.stringify(a.messages) +
      ' stderr: ' + a.stderr)), TIMEOUT);
    a.waiters.push(waiter);
  });
  a.response = (pred) => a.take('response', pred);
  a.event = (name) => a.take('event', (m) => m.event === name);
  a.request = (seq, command, args) => {
    const req = { seq, type: 'request', command };
    if (args !== undefined) req.arguments = args;
    a.frame(req);
    return a.response((m) => m.request_seq === seq);
  };
  return a;
}

test('bad input gets error responses and the adapter keeps answering', opts, async () => {
  const a = rawAdapter();
  try {
    let r = await a.request(1, 'initialize', { adapterID: 'hookdap', linesStartAt1: true, columnsStartAt1: true });
    assert.equal(r.success, true);
    // Before a launch the requests about a program are refused by name.
    r = await a.request(100, 'threads');
    assert.equal(r.success, false);
    assert.match(r.message, /threads/);
    // A program stopped on entry, to send the rest to.
    a.frame({ seq: 101, type: 'request', command: 'launch', arguments: {
      program: program('loops.py'), stopOnEntry: true, python: DEBUGGEE_PYTHON, moduleDir: MODULE_DIR,
      env: debuggeeEnv() } });
    await a.event('initialized');
    r = await a.request(102, 'configurationDone');
    assert.equal(r.success, true);
    assert.equal((await a.response((m) => m.request_seq === 101)).success, true);
    const entry = await a.event('stopped');
    assert.equal(entry.body.reason, 'entry');

    // An unknown command is named in the error.
    r = await a.request(2, 'frobnicate', {});
    assert.equal(r.success, false);
    assert.equal(r.command, 'frobnicate');
    assert.match(r.message, /frobnicate/);

    // Missing arguments: the missing one is named.
    r = await a.request(3, 'setBreakpoints');
    assert.equal(r.success, false);
    assert.match(r.message, /source|arguments/);
    r = await a.request(4, 'evaluate', { context: 'repl' });
    assert.equal(r.success, false);
    assert.match(r.message, /expression/);
    r = await a.request(40, 'stackTrace', {});
    assert.equal(r.success, false);
    assert.match(r.message, /threadId/);

    // Malformed JSON: an error response naming JSON.
    a.frame('{"seq": 5, "type": "request", "command": ');
    r = await a.response((m) => m.success === false && /json/i.test(m.message));
    assert.equal(r.success, false);
    r = await a.request(6, 'threads');
    assert.equal(r.success, true);

    // A Content-Length shorter than the message: the cut body is refused,
    // the rest is skipped up to the next header, and the next request is answered.
    const text = JSON.stringify({ seq: 7, type: 'request', command: 'threads' });
    a.write(`Content-Length: 12\r\n\r\n${text}`);
    r = await a.request(8, 'threads');
    assert.equal(r.success, true);

    // A Content-Length that is not a number.
    a.write('Content-Length: many\r\n\r\n');
    r = await a.request(9, 'threads');
    assert.equal(r.success, true);

    // A request that is JSON but not an object with a command.
    a.frame('[1, 2, 3]');
    r = await a.request(10, 'threads');
    assert.equal(r.success, true);

    // Every error answered carries a message.
    for (const m of a.messages.filter((x) => x.type === 'response' && !x.success)) {
      assert.ok(m.message, JSON.stringify(m));
    }
    // The program is still there and runs to its end.
    r = await a.request(11, 'continue', { threadId: entry.body.threadId });
    assert.equal(r.success, true);
    assert.equal((await a.event('exited')).body.exitCode, 0);
  } finally {
    a.child.kill('SIGKILL');
  }
});
