"""The program's side: connects to the adapter (or waits for one), sets up
the debug server and runs the program as __main__ under the tracer.

    python debuggee.py --connect HOST:PORT [--module-dir DIR] (program.py | -m module) [args]
    python -m hookdap --listen HOST:PORT [--wait-for-client] [--module-dir DIR]
                      (program.py | -m module) [args]

With --connect (the adapter launched us) the program starts once the
editor's configuration is done; the adapter reports our exit.  With
--listen we wait for an adapter to attach: with --wait-for-client until its
configuration is done, otherwise the program starts at once and an adapter
may attach later.  After a detach the server waits for the next one.
"""
import os
import socket
import sys
import threading
import types

HERE = os.path.dirname(os.path.abspath(__file__))
if __name__ == "__main__" and not __package__:
    sys.path.insert(0, os.path.dirname(HERE))

from hookdap import wire  # noqa: E402
from hookdap.common import exit_status, join_other_threads  # noqa: E402
from hookdap.server import Server  # noqa: E402

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

MODULE_NAME = "hooktracer_x64"
ENV_VAR = "HOOKTRACER_MODULE_DIR"
EXIT_USAGE = 2
THIS_FILE = sys._getframe().f_code.co_filename


class Channel(object):
    """The socket to the adapter; sends are dropped while none is connected."""

    def __init__(self):
        self.writer = None
        self.lock = threading.Lock()

    def attach(self, sock):
        with self.lock:
            self.writer = wire.Writer(sock)

    def detach(self):
        with self.lock:
            self.writer = None

    def send(self, message):
        with self.lock:
            writer = self.writer
        if writer is not None:
            writer.send(message)


def parse_address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def parse_args(argv):
    opts = {"connect": None, "listen": None, "wait": False, "module_dir": None,
            "module": None}
    args = list(argv)
    while args and args[0].startswith("-"):
        arg = args.pop(0)
        value = None
        if "=" in arg and arg.startswith("--"):
            arg, value = arg.split("=", 1)
        if arg in ("--connect", "--listen", "--module-dir", "-m"):
            if value is None:
                if not args:
                    raise SystemExit("hookdap: %s needs a value" % arg)
                value = args.pop(0)
            key = {"--connect": "connect", "--listen": "listen", "--module-dir": "module_dir",
                   "-m": "module"}[arg]
            opts[key] = value
            if arg == "-m":
                break
        elif arg == "--wait-for-client":
            opts["wait"] = True
        elif arg == "--":
            break
        else:
            raise SystemExit("hookdap: unknown option %r" % arg)
    if opts["module"] is None:
        if not args:
            raise SystemExit("hookdap: no program to run")
        opts["program"] = args.pop(0)
    else:
        opts["program"] = None
    opts["args"] = args
    return opts


def load_tracer(directory):
    directory = directory or os.environ.get(ENV_VAR) or \
        os.path.join(os.path.dirname(os.path.dirname(HERE)), "build")
    directory = os.path.abspath(directory)
    sys.path.insert(0, directory)
    try:
        __import__(MODULE_NAME)
    finally:
        sys.path.remove(directory)
    return sys.modules[MODULE_NAME]


class Session(object):
    def __init__(self, server, channel, opts):
        self.server = server
        self.channel = channel
        self.opts = opts
        self.listener = None
        self.connected = threading.Event()

    def start_reader(self, sock):
        self.channel.attach(sock)
        self.connected.set()
        t = threading.Thread(target=self.read_loop, args=(sock,), name="hookdap.reader")
        t.daemon = True
        t.start()

    def read_loop(self, sock):
        self.server.own_thread_started()
        reader = wire.Reader(sock)
        server = self.server
        while True:
            try:
                message = reader.read()
            except wire.ProtocolError as exc:
                self.channel.send({"type": "response", "request_seq": exc.seq,
                                   "command": exc.command, "success": False,
                                   "message": str(exc)})
                continue
            except Exception:
                message = None
            if message is None:
                break
            if message.get("type") == "request":
                server.handle(message)
        # The adapter is gone.
        self.channel.detach()
        try:
            sock.close()
        except Exception:
            pass
        if self.listener is None:
            # The adapter launched us: without it nobody can end us.
            os._exit(0)
        server.detach()
        self.accept_later()

    def listen(self):
        host, port = parse_address(self.opts["listen"])
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        host, port = self.listener.getsockname()[:2]
        sys.stderr.write("hookdap: listening on %s:%d\n" % (host, port))
        sys.stderr.flush()

    def accept_later(self):
        t = threading.Thread(target=self.accept_one, name="hookdap.listener")
        t.daemon = True
        t.start()

    def accept_one(self):
        self.server.own_thread_started()
        try:
            sock, _ = self.listener.accept()
        except Exception:
            return
        self.server.active = True
        self.server.apply_exception_policy()
        self.start_reader(sock)


def main(argv):
    try:
        opts = parse_args(argv)
    except SystemExit as exc:
        sys.stderr.write("%s\n" % exc)
        return EXIT_USAGE
    if not opts["connect"] and not opts["listen"]:
        sys.stderr.write("hookdap: give --connect HOST:PORT or --listen HOST:PORT\n")
        return EXIT_USAGE
    try:
        tracer = load_tracer(opts["module_dir"])
    except (ImportError, RuntimeError) as exc:
        sys.stderr.write("hookdap: cannot load %s: %s\n" % (MODULE_NAME, exc))
        return EXIT_USAGE

    channel = Channel()
    server = Server(tracer, channel, opts)
    session = Session(server, channel, opts)
    _state["session"] = session
    server.install(extra_internal=[THIS_FILE])
    program_file, code, namespace = prepare_program(opts)
    server.main_file = program_file
    if opts["connect"]:
        sock = socket.create_connection(parse_address(opts["connect"]))
        session.start_reader(sock)
        server.configured.wait()
    else:
        session.listen()
        if opts["wait"]:
            sock, _ = session.listener.accept()
            session.start_reader(sock)
            server.configured.wait()
        else:
            server.active = False
            server.apply_exception_policy()
            session.accept_later()
    status = run(server, code, namespace)
    finish(server, session, status)
    return status


def prepare_program(opts):
    """(file, code, namespace) of the program, __main__ and sys.argv set."""
    if opts["module"]:
        import runpy
        # As `python -m`: the module is found from the current folder.
        sys.path[0] = os.getcwd()
        code = runpy._get_module_details(opts["module"])[2]
        filename = code.co_filename
        sys.argv = [filename] + opts["args"]
        namespace = {"__name__": "__main__", "__file__": filename, "__doc__": None,
                     "__package__": opts["module"].rpartition(".")[0] or None,
                     "__builtins__": builtins}
    else:
        filename = os.path.abspath(opts["program"])
        with open(filename, "rb") as f:
            source = f.read()
        code = compile(source, filename, "exec", 0, True)
        sys.argv = [opts["program"]] + opts["args"]
        sys.path[0] = os.path.dirname(filename)
        namespace = {"__name__": "__main__", "__file__": filename, "__doc__": None,
                     "__package__": None, "__builtins__": builtins}
    program = types.ModuleType("__main__")
    program.__dict__.update(namespace)
    sys.modules["__main__"] = program
    return os.path.abspath(filename), code, program.__dict__


_state = {"server": None, "running": False}


def run(server, code, namespace):
    """Runs the program; returns its exit status.  An exception it does not
    catch goes on out to this file's outermost frame (the tracer's bottom
    frame), which is what makes it an uncaught exception; it is reported
    by excepthook."""
    h = server.h
    _state["server"] = server
    _state["running"] = True
    sys.excepthook = excepthook
    h.start_trace()
    h.continue_run() if not server.first_stop_pending else h.step_into()
    status = execute(code, namespace)
    _state["running"] = False
    return status


def execute(code, namespace):
    try:
        exec(code, namespace)
    except SystemExit:
        return exit_status(sys.exc_info()[1].code)
    return 0


def finish(server, session, status):
    h = server.h
    h.continue_run()
    join_other_threads()
    try:
        h.stop_trace()
    except Exception:
        pass
    if session is not None and session.listener is not None:
        server.send_event("exited", {"exitCode": status})
        server.send_event("terminated")
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except Exception:
        pass


def excepthook(exc_type, exc_value, tb):
    server = _state["server"]
    if not _state["running"] or server is None:
        sys.__excepthook__(exc_type, exc_value, tb)
        return
    _state["running"] = False
    # What runs from here is the debugger's: the thread's own events are
    # off, so no stop can come of the traceback's formatting.
    server.h.add_to_tstate_tracing(1)
    try:
        report_failure(server, exc_type, exc_value, tb)
    finally:
        server.h.add_to_tstate_tracing(-1)
    finish(server, _state.get("session"), 1)


def report_failure(server, exc_type, exc_value, tb):
    # Leave out the runner's own entries.
    while tb is not None and server.hidden(tb.tb_frame):
        tb = tb.tb_next
    import traceback
    sys.stderr.write("Traceback (most recent call last):\n" if tb is not None else "")
    if tb is not None:
        sys.stderr.write("".join(traceback.format_tb(tb)))
    sys.stderr.write("".join(traceback.format_exception_only(exc_type, exc_value)))


if __name__ == "__main__":
    # On Python 2 a module's globals are cleared when the module object
    # dies: keep this one alive once the program owns __main__.
    _keep = sys.modules["__main__"]
    # No try block here: this is the tracer's bottom frame, where an
    # exception the program does not catch is seen as uncaught.
    sys.exit(main(sys.argv[1:]))
