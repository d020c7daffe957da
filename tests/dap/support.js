'use strict';
// Shared helpers of the DAP tests: start the adapter under the DAP client
// of @vscode/debugadapter-testsupport, keep every event it sends (the
// client's own waitForEvent misses events that arrived before the wait),
// and find the lines of the test programs by their `# @tag` markers.
//
// Environment:
//   HOOKDAP_PYTHON          interpreter of the program being debugged (default python3)
//   HOOKDAP_ADAPTER_PYTHON  Python 3 that runs the adapter (default: HOOKDAP_PYTHON when
//                           it is a Python 3, else python3)
//   HOOKTRACER_MODULE_DIR   folder of the built module (default <repo>/build)
//   HOOKDAP_DEBUGGEE_PRELOAD  LD_PRELOAD for the program only (sanitizer runtimes)

const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const REPO = path.resolve(__dirname, '..', '..');
const TOOLS = path.join(REPO, 'tools');
const ADAPTER_MAIN = path.join(TOOLS, 'hookdap', '__main__.py');
const PROGRAMS = path.join(__dirname, 'programs');
const TIMEOUT = 30000;
const TEST_TIMEOUT = 120000;

const DEBUGGEE_PYTHON = process.env.HOOKDAP_PYTHON || 'python3';
const MODULE_DIR = process.env.HOOKTRACER_MODULE_DIR || path.join(REPO, 'build');

// The debuggee's version as "X.Y", asked once.
const PY_VERSION = cp.execFileSync(DEBUGGEE_PYTHON,
  ['-c', 'import sys; sys.stdout.write("%d.%d" % sys.version_info[:2])']).toString();
const ADAPTER_PYTHON = process.env.HOOKDAP_ADAPTER_PYTHON ||
  (PY_VERSION.startsWith('3.') ? DEBUGGEE_PYTHON : 'python3');

function program(name) {
  return path.join(PROGRAMS, name);
}

// The 1-based line of `file` carrying the marker `# @tag` (exactly once).
function lineOf(name, tag) {
  const lines = fs.readFileSync(program(name), 'utf8').split('\n');
  const re = new RegExp('# @' + tag + '(\\s|$)');
  const found = [];
  lines.forEach((text, i) => { if (re.test(text)) found.push(i + 1); });
  assert.equal(found.length, 1, `marker @${tag} in ${name}`);
  return found[0];
}

// The environment of every process the tests start: the adapter package
// and the module found without any installation.
function childEnv(extra) {
  const env = Object.assign({}, process.env, extra || {});
  env.PYTHONPATH = TOOLS + (process.env.PYTHONPATH ? path.delimiter + process.env.PYTHONPATH : '');
  env.HOOKTRACER_MODULE_DIR = MODULE_DIR;
  env.PYTHONDONTWRITEBYTECODE = '1';
  return env;
}

// What the program being debugged gets besides the launch's own env.
function debuggeeEnv() {
  const env = { PYTHONDONTWRITEBYTECODE: '1' };
  if (process.env.HOOKDAP_DEBUGGEE_PRELOAD) {
    env.LD_PRELOAD = process.env.HOOKDAP_DEBUGGEE_PRELOAD;
    env.ASAN_OPTIONS = 'detect_leaks=0';
    env.UBSAN_OPTIONS = 'print_stacktrace=1:halt_on_error=1';
  }
  return env;
}

class Session {
  constructor() {
    this.dc = new DebugClient(ADAPTER_PYTHON, ADAPTER_MAIN, 'hookdap',
      { env: childEnv() }, !!process.env.HOOKDAP_TEST_VERBOSE);
    this.dc.defaultTimeout = TIMEOUT;
    this.events = [];
    this.taken = new Set();
    this.waiters = [];
    // After a disconnect the adapter may be gone: close then only kills it.
    this.disconnected = false;
    const send = this.dc.send.bind(this.dc);
    this.dc.send = (command, args) => {
      if (command === 'disconnect' || command === 'terminate') this.disconnected = true;
      return send(command, args);
    };
    const emit = this.dc.emit.bind(this.dc);
    this.dc.emit = (name, ev) => {
      if (ev && ev.type === 'event') {
        this.events.push(ev);
        this.waiters.slice().forEach((w) => w());
      }
      return emit(name, ev);
    };
  }

  async start() {
    await this.dc.start();
    return this;
  }

  // The first event of `type` (a name or a list of names) not yet taken
  // that satisfies `pred`; waits for it up to the time-out.
  next(type, pred, timeout) {
    pred = pred || (() => true);
    const types = Array.isArray(type) ? type : [type];
    return new Promise((resolve, reject) => {
      const look = () => {
        for (const ev of this.events) {
          if (types.includes(ev.event) && !this.taken.has(ev) && pred(ev)) {
            this.taken.add(ev);
            return ev;
          }
        }
        return null;
      };
      const found = look();
      if (found) return resolve(found);
      let timer = null;
      const waiter = () => {
        const ev = look();
        if (ev) {
          clearTimeout(timer);
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          resolve(ev);
        }
      };
      this.waiters.push(waiter);
      timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no '${type}' event after ${timeout || TIMEOUT} ms; events: ` +
          this.events.map((e) => e.event + (e.body && e.body.reason ? ':' + e.body.reason : '')).join(' ')));
      }, timeout || TIMEOUT);
      timer.unref();
    });
  }

  // Events of `type` received so far (taken or not).
  all(type) {
    return this.events.filter((e) => e.event === type);
  }

  // The text of the `output` events of `category` received so far.
  output(category) {
    return this.all('output').filter((e) => e.body.category === category)
      .map((e) => e.body.output).join('');
  }

  // initialize, launch (or attach), the configuration, configurationDone.
  // `config.breakpoints` maps a program name to a list of SourceBreakpoint;
  // `config.exceptions` is the setExceptionBreakpoints arguments.  Returns
  // the setBreakpoints answers by program name.
  async configure(command, args, config) {
    config = config || {};
    const init = await this.dc.initializeRequest();
    this.capabilities = init.body;
    // The answer to launch may come before `initialized` or only after
    // configurationDone: both are allowed.
    const started = this.dc.send(command, args).then(() => null, (e) => e);
    const initialized = this.next('initialized');
    initialized.catch(() => {});
    const early = await Promise.race([initialized.then(() => null), started]);
    if (early) throw early;
    await initialized;
    const answers = {};
    for (const name of Object.keys(config.breakpoints || {})) {
      const bps = config.breakpoints[name];
      const r = await this.dc.setBreakpointsRequest({
        source: { path: program(name) }, breakpoints: bps, lines: bps.map((b) => b.line),
      });
      answers[name] = r.body.breakpoints;
    }
    if (config.exceptions) await this.dc.setExceptionBreakpointsRequest(config.exceptions);
    await this.dc.configurationDoneRequest();
    const failed = await started;
    if (failed) throw failed;
    return answers;
  }

  launch(args, config) {
    const env = Object.assign(debuggeeEnv(), args.env || {});
    const full = Object.assign({ python: DEBUGGEE_PYTHON, moduleDir: MODULE_DIR }, args, { env });
    if (full.program && !path.isAbsolute(full.program)) full.program = program(full.program);
    return this.configure('launch', full, config);
  }

  // Waits for the next stop, checks its reason (and line and program when
  // given), and returns the event with its stack.
  async stopped(reason, name, line) {
    const ev = await this.next('stopped');
    assert.equal(ev.body.reason, reason, 'stop reason');
    assert.equal(ev.body.allThreadsStopped, true, 'allThreadsStopped');
    const st = await this.dc.stackTraceRequest({ threadId: ev.body.threadId });
    const top = st.body.stackFrames[0];
    if (name) assert.equal(top.source.path, program(name), 'stopped in program');
    if (line !== undefined) assert.equal(top.line, line, `stopped at line (reason ${reason})`);
    return { event: ev, threadId: ev.body.threadId, frames: st.body.stackFrames, top };
  }

  // Sends a run request (continue, next, stepIn, stepOut) for the thread.
  run(kind, threadId) {
    return this.dc.send(kind, { threadId });
  }

  async step(kind, stop, name, line) {
    await this.run(kind, stop.threadId);
    return this.stopped('step', name, line);
  }

  async evaluate(expression, frameId, context) {
    const r = await this.dc.evaluateRequest({ expression, frameId, context: context || 'watch' });
    return r.body;
  }

  // Variables of a reference, by name.
  async vars(variablesReference, extra) {
    const r = await this.dc.variablesRequest(Object.assign({ variablesReference }, extra || {}));
    const byName = {};
    for (const v of r.body.variables) byName[v.name] = v;
    return { list: r.body.variables, byName };
  }

  // Locals (or Globals) of a frame.
  async scope(frameId, which) {
    const r = await this.dc.scopesRequest({ frameId });
    const s = r.body.scopes.find((x) => x.name === which);
    assert.ok(s, `scope ${which} among ${r.body.scopes.map((x) => x.name)}`);
    return this.vars(s.variablesReference);
  }

  // The end of the program: its exit code, then `terminated`.
  async exited(code) {
    const ev = await this.next('exited');
    assert.equal(ev.body.exitCode, code, 'exit code');
    await this.next('terminated');
  }

  async close() {
    if (this.disconnected) {
      this.dc.stopAdapter();
      return;
    }
    let timer = null;
    try {
      await Promise.race([this.dc.stop(), new Promise((r) => { timer = setTimeout(r, 5000); })]);
    } catch (e) { /* the adapter may already be gone */ }
    clearTimeout(timer);
    this.dc.stopAdapter();
  }
}

// A test that runs with a fresh adapter, closed whatever happens.
function withSession(fn) {
  return async (t) => {
    const s = await new Session().start();
    try {
      await fn(s, t);
    } finally {
      await s.close();
    }
  };
}

module.exports = {
  REPO, TOOLS, ADAPTER_MAIN, ADAPTER_PYTHON, DEBUGGEE_PYTHON, MODULE_DIR, PY_VERSION,
  TEST_TIMEOUT, TIMEOUT, Session, withSession, program, lineOf, childEnv, debuggeeEnv,
};
