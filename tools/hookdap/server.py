"""The debug server inside the program: the tracer's callbacks and the
protocol's requests.

Threads.  The program's threads meet the server in the tracer's callbacks
(`line_cb`, `return_cb`, `exception_cb`), holding the tracer's mutex, so
one program thread at a time is stopped and, with all threads debugged, the
others wait at their next event.  A stopped thread sends the `stopped`
event and waits for a run command.  The server's own reader thread (which
the tracer ignores) reads the requests: it answers inspection requests
itself (stacks, variables, evaluation, breakpoints) and hands run commands
to the stopped thread, which gives the tracer the matching run-control
command on its own stack, as the tracer requires.

Stops the editor never sees.  A return stop is passed through: "next" and
"step out" go on to the caller's next event, "step in" to the next event
anywhere, and "next" at a yield waits for the generator to resume
(`step_to_frame`).  An exception event met while stepping is passed
through too unless the exception filters ask for it: the step then ends at
the handler's line.  Frames of the server, of the runner and of the
threading module's bootstrap are never shown; with justMyCode, neither are
stops by stepping in library code.
"""
import os
import sys
import threading
import traceback

from hookdap import values
from hookdap.common import CONTROL_FLOW_EXCEPTIONS, at_yield, machinery_frame
from hookdap.bptable import BreakpointTable, module_file
from hookdap.values import EvalError

PY2 = sys.version_info[0] == 2
try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

if PY2:
    from thread import get_ident  # noqa: F401
else:
    from threading import get_ident

# Exceptions that are not a stop where raised unless named by type: the
# interpreter's control flow, and SystemExit, the program's way to end.
_NOT_RAISED_STOPS = CONTROL_FLOW_EXCEPTIONS + (SystemExit,)

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _source_name(path):
    return path[:-1] if path.endswith((".pyc", ".pyo")) else path


class RequestError(Exception):
    pass


class ThreadRecord(object):
    """What the server knows of one program thread."""

    def __init__(self, dap_id, ident, name):
        self.id = dap_id
        self.ident = ident
        self.name = name
        self.run_kind = "continue"   # continue, next, stepIn, stepOut
        self.step_frame = None       # the frame a "next" was given in (a stop only)
        self.pause_requested = False
        self.stopped = False
        self.frames = None           # the stop's frames, innermost first
        self.linenos = None
        self.command = None
        self.exception = None        # (type, value, tb, break mode) of an exception stop


class Server(object):
    def __init__(self, tracer, channel, options):
        self.h = tracer
        self.channel = channel          # has send(message)
        self.options = options
        self.lock = threading.Condition(threading.Lock())
        self.threads = {}               # ident -> ThreadRecord
        self.next_thread_id = 0
        self.own_idents = set()
        self.own_tstates = set()
        self.refs = values.Refs()
        self.frame_ids = {}             # frame id -> (ThreadRecord, frame)
        self.next_frame_id = 0
        self.active = True
        self.configured = threading.Event()
        self.main_file = None
        self.just_my_code = True
        self.filters = set(["uncaught"])
        self.always_types = ()
        self.never_types = ()
        self.user_stop_types = ()
        self.first_stop_pending = False
        self.breakpoints = BreakpointTable(tracer, self.loaded_files)
        self.original_bootstrap = None
        values.locals_to_fast = tracer.locals_to_fast
        self.own_files = set()
        for name in os.listdir(PACKAGE_DIR):
            if name.endswith(".py"):
                self.own_files.add(os.path.join(PACKAGE_DIR, name))
        self.library_roots = _library_roots()

    # ---- setting up --------------------------------------------------------

    def install(self, extra_internal=()):
        h = self.h
        internal = dict((f, 1) for f in self.own_files)
        for f in extra_internal:
            internal[_source_name(f)] = 1
        h.init(0.0, 2, self._thread_hooks, self._checksum, self._ignore, self._on_line,
               self._on_return, self._on_exception, self._ignore, self._on_import,
               builtins.__import__, None, internal)
        h.set_debug_all_threads(1)
        h.set_debug_thread_cb(self._debug_thread)
        sys.breakpointhook = h.breakpointhook
        if not hasattr(builtins, "breakpoint"):
            builtins.breakpoint = h.breakpointhook
        self._wrap_threads()
        self.apply_exception_policy()
        # The main thread is the first the editor hears of.
        self.record_for(get_ident(), threading.current_thread().name)

    def own_thread_started(self):
        """Called by each of the server's own threads: the tracer leaves it."""
        self.own_idents.add(get_ident())
        try:
            self.own_tstates.add(self.h.get_current_tstate_id())
        except Exception:
            pass

    def _debug_thread(self, tstate_id):
        return 0 if tstate_id in self.own_tstates else 1

    def _thread_hooks(self, flag):
        threading.settrace(self.h.bootstrap_new_thread if flag else None)

    def _wrap_threads(self):
        # Thread events for the editor, and the tracer told when a thread
        # ends (the trace-function source needs it).
        cls = threading.Thread
        name = "_bootstrap_inner" if "_bootstrap_inner" in cls.__dict__ \
            else "_Thread__bootstrap_inner"
        original = cls.__dict__.get(name)
        if original is None:
            return
        server = self

        def bootstrap_inner(thread):
            try:
                server.thread_event(thread, "started")
                server.guard_run(thread)
                original(thread)
            finally:
                server.h.thread_exiting()

        self.original_bootstrap = (cls, name, original)
        setattr(cls, name, bootstrap_inner)

    def guard_run(self, thread):
        # threading catches what a thread's run() raises, so to the tracer
        # no exception ever leaves a thread's bottom frame: an exception
        # that ends a thread is shown from here.
        run = thread.run
        server = self

        def guarded_run(*args, **kwargs):
            try:
                return run(*args, **kwargs)
            except SystemExit:
                raise
            except BaseException:
                server.untraced(server.thread_uncaught, sys.exc_info())
                raise
            finally:
                # Before threading wakes join(): the program may end then.
                server.thread_event(thread, "exited")
        thread.run = guarded_run

    def thread_uncaught(self, info):
        exc_type, exc_value, tb = info
        if not self.active or not ("uncaught" in self.filters or
                                   "userUnhandled" in self.filters) or \
                _matches(exc_type, self.never_types):
            return
        frames, linenos = _traceback_frames(self, tb)
        if not frames:
            return
        h = self.h
        h.acquire_dbgserver_mutex()
        try:
            record = self.record_for(get_ident())
            self.present(record, frames[0], "exception",
                         exception=(exc_type, exc_value, tb, "unhandled"),
                         frames=(frames, linenos))
        finally:
            h.release_dbgserver_mutex()

    def untraced(self, work, *args):
        """Runs the server's `work` on a program thread outside the tracer's
        callbacks with the thread's events off.  Traced, the server's code
        could wait for the mutex at an event while holding one of the
        server's locks, which a stopped thread holding the mutex may want."""
        self.h.add_to_tstate_tracing(1)
        try:
            return work(*args)
        finally:
            self.h.add_to_tstate_tracing(-1)

    def thread_event(self, thread, reason):
        self.untraced(self._thread_event, thread, reason)

    def _thread_event(self, thread, reason):
        ident = get_ident()
        if ident in self.own_idents or thread.name.startswith("hookdap.") or not self.active:
            return
        record = self.record_for(ident, thread.name)
        if reason == "exited":
            with self.lock:
                self.threads.pop(ident, None)
        self.send_event("thread", {"reason": reason, "threadId": record.id})

    def _checksum(self, *args):
        return None

    def _ignore(self, *args):
        return None

    def record_for(self, ident, name=None):
        with self.lock:
            record = self.threads.get(ident)
            if record is None:
                self.next_thread_id += 1
                if name is None:
                    t = threading._active.get(ident)
                    name = t.name if t is not None else "Thread-%d" % ident
                record = ThreadRecord(self.next_thread_id, ident, name)
                self.threads[ident] = record
            elif name:
                record.name = name
            return record

    def loaded_files(self):
        files = set()
        if self.main_file:
            files.add(self.main_file)
        for module in list(sys.modules.values()):
            f = module_file(module) if module is not None else None
            if f:
                files.add(f)
        return files

    # ---- messages -------------------------------------------------------------

    def send_event(self, event, body=None):
        message = {"type": "event", "event": event}
        if body is not None:
            message["body"] = body
        self.channel.send(message)

    def output(self, text, category="console"):
        self.send_event("output", {"category": category, "output": text})

    def handle(self, request):
        """Answers one request (on the reader thread)."""
        command = request.get("command")
        handler = getattr(self, "req_" + str(command), None) if isinstance(command, str) \
            else None
        response = {"type": "response", "request_seq": request.get("seq", 0),
                    "command": command, "success": True}
        if handler is None:
            response["success"] = False
            response["message"] = "Unknown command: %r" % (command,)
        else:
            args = request.get("arguments")
            if args is None:
                args = {}
            try:
                if not isinstance(args, dict):
                    raise RequestError("arguments must be an object")
                body = handler(args)
                if body is not None:
                    response["body"] = body
            except (RequestError, EvalError) as exc:
                response["success"] = False
                response["message"] = str(exc)
            except Exception:
                response["success"] = False
                response["message"] = "Internal error: %s" % traceback.format_exc()
        self.channel.send(response)
        after = getattr(self, "after_" + str(command), None)
        if after is not None and response["success"]:
            after(request.get("arguments") or {})

    # ---- configuration requests -------------------------------------------

    def req_launch(self, args):
        self.configure(args)

    def req_attach(self, args):
        self.configure(args)

    def configure(self, args):
        self.just_my_code = bool(args.get("justMyCode", True))
        if args.get("stopOnEntry"):
            self.first_stop_pending = True

    def after_launch(self, args):
        self.send_event("initialized")

    after_attach = after_launch

    def req_configurationDone(self, args):
        self.configured.set()

    def req_setBreakpoints(self, args):
        source = args.get("source")
        if not isinstance(source, dict) or not isinstance(source.get("path"), str):
            raise RequestError("Missing argument: source.path")
        wanted = args.get("breakpoints")
        if wanted is None:
            wanted = [{"line": n} for n in args.get("lines") or []]
        if not isinstance(wanted, list) or not all(isinstance(s, dict) for s in wanted):
            raise RequestError("breakpoints must be a list of objects")
        made = self.breakpoints.set_file(source["path"], wanted)
        return {"breakpoints": [bp.wire() for bp in made]}

    def req_setFunctionBreakpoints(self, args):
        raise RequestError("Function breakpoints are not supported")

    def req_setExceptionBreakpoints(self, args):
        filters = args.get("filters")
        if not isinstance(filters, list):
            raise RequestError("Missing argument: filters")
        chosen = set(f for f in filters if isinstance(f, str))
        for option in args.get("filterOptions") or ():
            if isinstance(option, dict) and isinstance(option.get("filterId"), str):
                chosen.add(option["filterId"])
        always, never = [], []
        for option in args.get("exceptionOptions") or ():
            if not isinstance(option, dict):
                continue
            mode = option.get("breakMode", "always")
            for path in option.get("path") or ():
                for name in (path or {}).get("names") or ():
                    cls = _exception_class(name)
                    if cls is None:
                        continue
                    (never if mode == "never" else always).append(cls)
        self.filters = chosen
        self.always_types = tuple(always)
        self.never_types = tuple(never)
        self.apply_exception_policy()

    def apply_exception_policy(self):
        h = self.h
        if not self.active:
            h.set_exception_mode(0)
            h.set_always_stop_excepts(())
            h.set_never_stop_excepts((BaseException,))
            return
        # The tracer reports every exception event in mode 1; the server
        # picks the ones the filters want.
        every = "raised" in self.filters or "userUnhandled" in self.filters
        h.set_exception_mode(1 if every else 2)
        h.set_always_stop_excepts(self.always_types)
        h.set_never_stop_excepts(self.never_types)

    def req_threads(self, args):
        # A record goes when its thread says it exits: a thread just started
        # may not be listed by threading yet.
        live = dict((t.ident, t) for t in threading.enumerate())
        out = []
        for ident, t in live.items():
            if ident in self.own_idents:
                continue
            record = self.record_for(ident, t.name)
            out.append({"id": record.id, "name": record.name})
        out.sort(key=lambda t: t["id"])
        return {"threads": out}

    def req_loadedSources(self, args):
        return {"sources": [{"path": f, "name": os.path.basename(f)}
                            for f in sorted(self.loaded_files())
                            if f.endswith(".py") and f not in self.own_files]}

    def req_source(self, args):
        source = args.get("source") or {}
        path = source.get("path") if isinstance(source, dict) else None
        if not isinstance(path, str):
            raise RequestError("Missing argument: source.path (no source references are"
                               " handed out)")
        try:
            with open(path, "rb") as f:
                content = f.read().decode("utf-8", "replace")
        except (IOError, OSError) as exc:
            raise RequestError("Cannot read %s: %s" % (path, exc))
        return {"content": content, "mimeType": "text/x-python"}

    def req_disconnect(self, args):
        pass

    def after_disconnect(self, args):
        if args.get("terminateDebuggee"):
            os._exit(0)
        self.detach()

    def req_terminate(self, args):
        pass

    def after_terminate(self, args):
        os._exit(0)

    def detach(self):
        """The editor leaves: the program runs on without stopping."""
        self.active = False
        try:
            self.breakpoints.clear_all()
        except Exception:
            pass
        self.apply_exception_policy()
        with self.lock:
            for record in self.threads.values():
                record.pause_requested = False
                if record.stopped:
                    record.command = "continue"
            self.lock.notify_all()

    # ---- run control requests ----------------------------------------------

    def stopped_record(self, args, command):
        with self.lock:
            stopped = [r for r in self.threads.values() if r.stopped]
        if not stopped:
            raise RequestError("%s: no thread is stopped" % command)
        wanted = args.get("threadId")
        for r in stopped:
            if r.id == wanted:
                return r
        return stopped[0]

    def resume(self, args, kind):
        record = self.stopped_record(args, kind)
        with self.lock:
            record.command = kind
            self.lock.notify_all()

    def req_continue(self, args):
        self.resume(args, "continue")
        return {"allThreadsContinued": True}

    def req_next(self, args):
        self.resume(args, "next")

    def req_stepIn(self, args):
        self.resume(args, "stepIn")

    def req_stepOut(self, args):
        self.resume(args, "stepOut")

    def req_pause(self, args):
        wanted = args.get("threadId")
        with self.lock:
            targets = [r for r in self.threads.values() if r.id == wanted] or \
                [r for r in self.threads.values() if r.ident not in self.own_idents]
            if any(r.stopped for r in self.threads.values()):
                return
        tstates = {}
        for tstate in self.h.get_threads():
            try:
                tstates[self.h.get_thread_ident_for_tstate_id(tstate)] = tstate
            except Exception:
                pass
        asked = False
        for record in targets:
            tstate = tstates.get(record.ident)
            if tstate is None:
                continue
            record.pause_requested = True
            if self.h.request_stop(tstate):
                asked = True
            else:
                record.pause_requested = False
        if not asked:
            raise RequestError("The thread is not running program code that can pause")

    # ---- inspection requests ---------------------------------------------------

    def thread_frames(self, record):
        """(frames innermost first, line numbers) of a thread."""
        if record.stopped and record.frames is not None:
            return record.frames, record.linenos
        return self.visible_stack(sys._current_frames().get(record.ident))

    def req_stackTrace(self, args):
        wanted = args.get("threadId")
        if not isinstance(wanted, int):
            raise RequestError("Missing argument: threadId")
        with self.lock:
            record = next((r for r in self.threads.values() if r.id == wanted), None)
        if record is None:
            raise RequestError("Unknown threadId %r" % (wanted,))
        frames, linenos = self.thread_frames(record)
        start = max(0, int(args.get("startFrame") or 0))
        levels = int(args.get("levels") or 0)
        chosen = list(zip(frames, linenos))[start:start + levels if levels else None]
        out = []
        for frame, lineno in chosen:
            with self.lock:
                self.next_frame_id += 1
                frame_id = self.next_frame_id
                self.frame_ids[frame_id] = (record, frame)
            path = os.path.abspath(frame.f_code.co_filename)
            out.append({"id": frame_id, "name": frame.f_code.co_name, "line": lineno,
                        "column": 1, "source": {"path": path, "name": os.path.basename(path)}})
        with self.lock:
            if not any(r.stopped for r in self.threads.values()):
                # Frames of running threads are not kept past the answer.
                self.frame_ids.clear()
        return {"stackFrames": out, "totalFrames": len(frames)}

    def frame_of(self, args, required=True):
        frame_id = args.get("frameId")
        if frame_id is None and not required:
            return None
        entry = self.frame_ids.get(frame_id)
        if entry is None:
            raise RequestError("Unknown frameId %r: the thread ran on since" % (frame_id,))
        return entry[1]

    def req_scopes(self, args):
        frame = self.frame_of(args)
        scopes = [{"name": "Locals", "presentationHint": "locals", "expensive": False,
                   "variablesReference": self.refs.scope(frame, "locals")},
                  {"name": "Globals", "expensive": False,
                   "variablesReference": self.refs.scope(frame, "globals")}]
        return {"scopes": scopes}

    def req_variables(self, args):
        ref = args.get("variablesReference")
        if not isinstance(ref, int):
            raise RequestError("Missing argument: variablesReference")
        rows = self.refs.children(ref, args.get("start"), args.get("count"),
                                  args.get("filter"))
        return {"variables": [self.refs.describe(value, str(name), evaluate_name)
                              for name, value, evaluate_name in rows]}

    def req_setVariable(self, args):
        ref, name, text = args.get("variablesReference"), args.get("name"), args.get("value")
        if not isinstance(ref, int) or not isinstance(name, str) or not isinstance(text, str):
            raise RequestError("Missing argument: variablesReference, name and value are"
                               " required")
        entry = self.refs.get(ref)
        frame = entry[1] if entry is not None and entry[0] == "scope" else self.any_stopped_frame()
        value = values.evaluate(text, frame)
        self.refs.assign(ref, name, value)
        out = self.refs.describe(value)
        out.pop("name", None)
        return out

    def any_stopped_frame(self):
        with self.lock:
            for r in self.threads.values():
                if r.stopped and r.frames:
                    return r.frames[0]
        return None

    def req_evaluate(self, args):
        expression = args.get("expression")
        if not isinstance(expression, str):
            raise RequestError("Missing argument: expression")
        frame = self.frame_of(args, required=False)
        if frame is None:
            frame = self.any_stopped_frame()
        value = values.evaluate(expression, frame, statements=args.get("context") == "repl")
        if values.is_no_value(value):
            return {"result": "", "variablesReference": 0}
        out = self.refs.describe(value, evaluate_name=expression)
        return {"result": out.pop("value"), "type": out.get("type"),
                "variablesReference": out.get("variablesReference", 0),
                "indexedVariables": out.get("indexedVariables"),
                "namedVariables": out.get("namedVariables")}

    def req_exceptionInfo(self, args):
        record = self.stopped_record(args, "exceptionInfo")
        if record.exception is None:
            raise RequestError("The thread is not stopped at an exception")
        exc_type, exc_value, tb, mode = record.exception
        name = _qualified_name(exc_type)
        text = "".join(traceback.format_exception(exc_type, exc_value, tb))
        message = _text(exc_value)
        return {"exceptionId": name, "description": message, "breakMode": mode,
                "details": {"typeName": name, "message": message, "stackTrace": text,
                            "fullTypeName": name}}

    # ---- the tracer's callbacks -------------------------------------------------

    def _on_import(self, module):
        try:
            filename = module_file(module)
            if not filename or not self.active:
                return
            for bp in self.breakpoints.module_loaded(filename):
                self.send_event("breakpoint", {"reason": "changed", "breakpoint": bp.wire()})
        except Exception:
            self.log_failure("import callback")

    def _on_line(self, frame):
        self.event("line", frame, None)

    def _on_return(self, frame, value=None):
        self.event("return", frame, value)

    def _on_exception(self, frame, info=None):
        self.event("exception", frame, info)

    def event(self, kind, frame, arg):
        # A failure here must never become the program's exception, nor
        # leave the thread stopped for good.
        try:
            if not self.active:
                self.h.continue_run()
                return
            record = self.record_for(get_ident())
            if kind == "line":
                self.line_stop(record, frame)
            elif kind == "return":
                self.return_stop(record, frame)
            else:
                self.exception_stop(record, frame, arg)
        except Exception:
            self.log_failure("stop")
            try:
                self.h.continue_run()
            except Exception:
                pass

    def log_failure(self, where):
        try:
            self.output("hookdap: internal error in %s:\n%s" % (where, traceback.format_exc()),
                        "stderr")
        except Exception:
            pass

    def line_stop(self, record, frame):
        if self.hidden(frame):
            self.run_on(record, frame)
            return
        if record.pause_requested:
            record.pause_requested = False
            self.present(record, frame, "pause")
            return
        if self.first_stop_pending:
            self.first_stop_pending = False
            self.present(record, frame, "entry")
            return
        stopping, logs = self.breakpoints.hits(frame)
        for text in logs:
            self.output(text + "\n")
        if stopping:
            self.present(record, frame, "breakpoint", hit_ids=stopping)
        elif record.run_kind != "continue":
            if self.just_my_code and not self.user_code(frame):
                self.run_on(record, frame)
            else:
                self.present(record, frame, "step")
        elif self.breakpoints.at(frame.f_code.co_filename, frame.f_lineno):
            self.run_on(record, frame)      # a condition or hit count said no
        else:
            self.present(record, frame, "breakpoint")   # a breakpoint() call

    def run_on(self, record, frame):
        """Goes on with the thread's run command after a stop not shown."""
        kind = record.run_kind
        h = self.h
        if kind == "continue":
            h.continue_run()
        elif kind == "stepIn":
            h.step_into()
        elif kind == "next" and self.hidden(frame):
            h.step_into()
        # "next" and "stepOut" keep their state: the frame they wait for is
        # further out.

    def return_stop(self, record, frame):
        h = self.h
        kind = record.run_kind
        if kind == "next" and frame is record.step_frame and at_yield(frame):
            h.step_to_frame(frame)
            return
        if kind == "continue":
            h.continue_run()
            return
        caller = frame.f_back
        while caller is not None and self.hidden(caller) and not self.runner_frame(caller):
            caller = caller.f_back
        if kind == "stepIn":
            h.step_into()
        elif caller is None or self.hidden(caller):
            h.step_into()
        else:
            record.step_frame = caller
            h.step_out_to_frame(caller)

    def exception_stop(self, record, frame, info):
        if not isinstance(info, tuple) or len(info) < 3:
            return
        exc_type, exc_value, tb = info[0], info[1], info[2]
        if exc_value is None or not isinstance(exc_value, BaseException):
            exc_value = _normalized(exc_type, exc_value)
        if self.hidden(frame):
            if self.uncaught_wanted(frame, exc_type):
                frames, linenos = _traceback_frames(self, tb)
                if frames:
                    self.present(record, frames[0], "exception",
                                 exception=(exc_type, exc_value, info[2], "unhandled"),
                                 frames=(frames, linenos))
                    return
            self.run_on(record, frame)
            return
        mode = self.policy_mode(frame, exc_type, tb)
        if mode == "userUnhandled":
            # Seen in library code: show where the user's code raised it,
            # above the stack that is still running.
            inner, inner_lines = _traceback_frames(self, tb.tb_next)
            outer = self.visible_stack(frame)
            self.present(record, inner[0], "exception",
                         exception=(exc_type, exc_value, tb, mode),
                         frames=(inner + outer[0], inner_lines + outer[1]))
        elif mode:
            self.present(record, frame, "exception", exception=(exc_type, exc_value, tb, mode))
        # Otherwise a step goes on: it ends at the next line run in its frame.

    def policy_mode(self, frame, exc_type, tb):
        """The break mode the filters give an exception event, or None."""
        if _matches(exc_type, self.never_types):
            return None
        first = tb is None or (tb.tb_next is None and tb.tb_frame is frame)
        if not first:
            # Seen again in a caller: user-unhandled when it leaves user
            # code for library code here.
            if ("userUnhandled" in self.filters and self.just_my_code and
                    not self.user_code(frame) and tb.tb_next is not None and
                    self.user_code(tb.tb_next.tb_frame) and
                    not _matches(exc_type, _NOT_RAISED_STOPS)):
                return "userUnhandled"
            return None
        if _matches(exc_type, self.always_types):
            return "always"
        if "raised" in self.filters and not _matches(exc_type, _NOT_RAISED_STOPS):
            if not self.just_my_code or self.user_code(frame):
                return "always"
        return None

    def uncaught_wanted(self, frame, exc_type):
        return (("uncaught" in self.filters or "userUnhandled" in self.filters) and
                bool(self.h.is_botframe(frame)) and
                not _matches(exc_type, SystemExit) and
                not _matches(exc_type, self.never_types))

    # ---- presenting a stop ---------------------------------------------------------

    def present(self, record, frame, reason, hit_ids=None, exception=None, frames=None):
        """Shows a stop and waits for the editor's run command (on the
        stopped thread, holding the tracer's mutex)."""
        if frames is None:
            frames = self.visible_stack(frame)
        with self.lock:
            record.frames, record.linenos = frames
            record.exception = exception
            record.command = None
            record.stopped = True
        body = {"reason": reason, "threadId": record.id, "allThreadsStopped": True}
        if hit_ids:
            body["hitBreakpointIds"] = hit_ids
        if exception is not None:
            body["description"] = "Exception: " + _qualified_name(exception[0])
            body["text"] = _text(exception[1])
        self.send_event("stopped", body)
        with self.lock:
            while record.command is None and self.active:
                self.lock.wait(0.5)
            command = record.command or "continue"
            record.stopped = False
            record.frames = record.linenos = record.exception = None
            record.command = None
            self.refs.clear()
            self.frame_ids.clear()
        if not self.active:
            command = "continue"
        else:
            self.send_event("continued", {"threadId": record.id, "allThreadsContinued": True})
        record.run_kind = command
        record.step_frame = frame if command == "next" else None
        h = self.h
        if command == "next":
            h.step_over()
        elif command == "stepIn":
            h.step_into()
        elif command == "stepOut":
            h.step_out()
        else:
            h.continue_run()

    # ---- which frames are whose -----------------------------------------------------

    def visible_stack(self, frame):
        """(frames, lines) of the program from `frame` outward."""
        stack = []
        while frame is not None:
            if not self.hidden(frame):
                stack.append(frame)
            frame = frame.f_back
        return stack, [f.f_lineno for f in stack]

    def runner_frame(self, frame):
        return _source_name(frame.f_code.co_filename) in self.own_files

    def hidden(self, frame):
        return (_source_name(frame.f_code.co_filename) in self.own_files or
                frame.f_globals.get("__name__") == "runpy" or machinery_frame(frame))

    def user_code(self, frame):
        filename = frame.f_code.co_filename
        if filename.startswith("<"):
            return False
        path = os.path.abspath(filename)
        return not any(path.startswith(root) for root in self.library_roots)


def _library_roots():
    import sysconfig
    roots = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        try:
            path = sysconfig.get_paths().get(key)
        except Exception:
            path = None
        if path:
            roots.add(os.path.abspath(path) + os.sep)
    for path in sys.path:
        if "site-packages" in path or "dist-packages" in path:
            roots.add(os.path.abspath(path) + os.sep)
    return tuple(roots)


def _traceback_frames(server, tb):
    """The program's frames of a traceback and their lines, innermost first."""
    frames, linenos = [], []
    while tb is not None:
        if not server.hidden(tb.tb_frame):
            frames.append(tb.tb_frame)
            linenos.append(tb.tb_lineno)
        tb = tb.tb_next
    frames.reverse()
    linenos.reverse()
    return frames, linenos


def _matches(exc_type, types_):
    if not types_ or not isinstance(exc_type, type):
        return False
    try:
        return issubclass(exc_type, types_)
    except TypeError:
        return False


def _normalized(exc_type, exc_value):
    try:
        if isinstance(exc_value, tuple):
            return exc_type(*exc_value)
        return exc_type(exc_value) if exc_value is not None else exc_type()
    except Exception:
        return exc_value


def _qualified_name(cls):
    name = getattr(cls, "__name__", str(cls))
    module = getattr(cls, "__module__", None)
    if module and module not in ("builtins", "__builtin__", "exceptions"):
        return "%s.%s" % (module, name)
    return name


def _text(value):
    try:
        return str(value)
    except Exception:
        return "<unprintable>"


def _exception_class(name):
    if not isinstance(name, str):
        return None
    value = getattr(builtins, name, None)
    if value is None and "." in name:
        module_name, _, attr = name.rpartition(".")
        module = sys.modules.get(module_name)
        value = getattr(module, attr, None) if module is not None else None
    if isinstance(value, type) and issubclass(value, BaseException):
        return value
    return None
