"""The adapter: the editor's side of the Debug Adapter Protocol.

It answers `initialize` itself, starts the program (launch) or connects to
a program waiting for it (attach), and from then on relays requests to the
debug server inside the program and its responses and events back.  In a
launch it owns the program's process: the program's stdout and stderr
become output events, and its end becomes `exited` (with the status) and
`terminated`.  Messages it cannot read get an error response naming the
fault; a client that goes away ends a launched program and leaves an
attached one running.
"""
import json
import os
import socket
import subprocess
import sys
import threading

from hookdap import wire

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUGGEE = os.path.join(HERE, "debuggee.py")
CONNECT_TIMEOUT = 60.0

CAPABILITIES = {
    "supportsConfigurationDoneRequest": True,
    "supportsConditionalBreakpoints": True,
    "supportsHitConditionalBreakpoints": True,
    "supportsLogPoints": True,
    "supportsEvaluateForHovers": True,
    "supportsSetVariable": True,
    "supportsExceptionInfoRequest": True,
    "supportsTerminateRequest": True,
    "supportsLoadedSourcesRequest": True,
    "supportsDelayedStackTraceLoading": True,
    "supportsExceptionOptions": True,
    "supportsFunctionBreakpoints": False,
    "supportsStepBack": False,
    "supportsRestartRequest": False,
    "exceptionBreakpointFilters": [
        {"filter": "raised", "label": "Raised Exceptions", "default": False,
         "description": "Stop where any exception is raised (not StopIteration,"
                        " StopAsyncIteration or GeneratorExit unless named by type)"},
        {"filter": "uncaught", "label": "Uncaught Exceptions", "default": True,
         "description": "Stop where an exception that ends a thread was raised"},
        {"filter": "userUnhandled", "label": "User Uncaught Exceptions", "default": False,
         "description": "Stop where an exception leaves your code for library code"},
    ],
}


def default_module_dir():
    return os.environ.get("HOOKTRACER_MODULE_DIR") or \
        os.path.join(os.path.dirname(os.path.dirname(HERE)), "build")


class Adapter(object):
    def __init__(self, client_reader, client_writer):
        self.client_reader = client_reader
        self.client = client_writer
        self.debuggee = None          # wire.Writer to the program's server
        self.debuggee_sock = None
        self.pending = {}             # our seq to the program -> client request
        self.pending_lock = threading.Lock()
        self.process = None
        self.mode = None              # "launch" or "attach"
        self.terminate_on_end = True
        self.ended = False
        self.end_lock = threading.Lock()
        self.output_threads = []
        self.debuggee_gone = threading.Event()

    # ---- to the client ---------------------------------------------------------

    def respond(self, request, success=True, body=None, message=None):
        response = {"type": "response", "request_seq": request.get("seq", 0),
                    "command": request.get("command"), "success": success}
        if body is not None:
            response["body"] = body
        if message is not None:
            response["message"] = message
        self.client.send(response)

    def event(self, name, body=None):
        message = {"type": "event", "event": name}
        if body is not None:
            message["body"] = body
        self.client.send(message)

    # ---- the client's messages ------------------------------------------------

    def run(self):
        while True:
            try:
                message = self.client_reader.read()
            except wire.ProtocolError as exc:
                self.client.send({"type": "response", "request_seq": exc.seq,
                                  "command": exc.command or "unknown", "success": False,
                                  "message": str(exc)})
                continue
            if message is None:
                break
            if message.get("type") != "request":
                continue
            command = message.get("command")
            try:
                handler = getattr(self, "on_" + command, None) if isinstance(command, str) \
                    else None
                if handler is not None:
                    handler(message)
                elif self.debuggee is not None:
                    self.relay(message)
                elif command in ("configurationDone", "setBreakpoints",
                                 "setExceptionBreakpoints", "threads"):
                    self.respond(message, False, message="%s: no program is being debugged"
                                 " yet (launch or attach first)" % command)
                else:
                    self.respond(message, False, message="Unknown command: %r" % (command,))
            except Exception as exc:
                self.respond(message, False, message="%s failed: %s" % (command, exc))
        self.client_gone()

    def relay(self, request):
        if self.debuggee_gone.is_set():
            self.respond(request, False, message="The program has ended")
            return
        forwarded = dict(request)
        forwarded.pop("seq", None)
        # The answer may come before send() returns: the lock holds it
        # until the request is on record.
        with self.pending_lock:
            seq = 0 if self.debuggee_gone.is_set() else self.debuggee.send(forwarded)
            if seq:
                self.pending[seq] = request
        if not seq:
            self.respond(request, False, message="The program is gone")

    def on_initialize(self, request):
        self.respond(request, body=CAPABILITIES)

    def on_launch(self, request):
        args = request.get("arguments") or {}
        if not isinstance(args, dict) or not (args.get("program") or args.get("module")):
            self.respond(request, False, message="launch needs `program` or `module`")
            return
        self.mode = "launch"
        self.terminate_on_end = True
        python = args.get("python") or sys.executable
        if isinstance(python, list):
            command = list(python)
        else:
            command = [python]
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        command += [DEBUGGEE, "--connect", "127.0.0.1:%d" % port,
                    "--module-dir", args.get("moduleDir") or default_module_dir()]
        if args.get("module"):
            command += ["-m", args["module"]]
        else:
            command += [args["program"]]
        command += [str(a) for a in args.get("args") or []]
        env = dict(os.environ)
        for key, value in (args.get("env") or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[str(key)] = str(value)
        env["PYTHONUNBUFFERED"] = "1"
        env.setdefault("PYTHONIOENCODING", "utf-8")
        try:
            self.process = subprocess.Popen(command, cwd=args.get("cwd") or None, env=env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
        except OSError as exc:
            listener.close()
            self.respond(request, False, message="Cannot start %s: %s" % (command[0], exc))
            return
        for stream, category in ((self.process.stdout, "stdout"),
                                 (self.process.stderr, "stderr")):
            t = threading.Thread(target=self.pump, args=(stream, category), daemon=True)
            t.start()
            self.output_threads.append(t)
        threading.Thread(target=self.wait_process, daemon=True).start()
        listener.settimeout(1.0)
        sock = None
        waited = 0.0
        while sock is None and waited < CONNECT_TIMEOUT:
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                waited += 1.0
                if self.process.poll() is not None:
                    break
        listener.close()
        if sock is None:
            self.respond(request, False, message="The program did not start its debug server"
                         " (exit status %s); see its output" % self.process.poll())
            return
        self.connected(sock)
        self.relay(request)

    def on_attach(self, request):
        args = request.get("arguments") or {}
        connect = args.get("connect") if isinstance(args, dict) else None
        host = (connect or {}).get("host") or args.get("host") or "127.0.0.1"
        port = (connect or {}).get("port") or args.get("port")
        if not isinstance(port, int):
            self.respond(request, False, message="attach needs `connect.port` (or `port`)")
            return
        self.mode = "attach"
        self.terminate_on_end = False
        try:
            sock = socket.create_connection((host, port), timeout=CONNECT_TIMEOUT)
            sock.settimeout(None)
        except OSError as exc:
            self.respond(request, False, message="Cannot connect to %s:%d: %s"
                         % (host, port, exc))
            return
        self.connected(sock)
        self.relay(request)

    def connected(self, sock):
        self.debuggee_sock = sock
        self.debuggee = wire.Writer(sock)
        threading.Thread(target=self.from_debuggee, args=(sock,), daemon=True).start()

    def on_disconnect(self, request):
        args = request.get("arguments") or {}
        terminate = args.get("terminateDebuggee")
        if terminate is None:
            terminate = self.mode == "launch"
        self.leave(request, bool(terminate))

    def on_terminate(self, request):
        self.leave(request, True)

    def leave(self, request, terminate):
        if self.debuggee is not None and not terminate:
            forwarded = {"type": "request", "command": "disconnect",
                         "arguments": {"terminateDebuggee": False}}
            self.debuggee.send(forwarded)
        if terminate:
            self.kill()
            if self.mode == "attach" and self.debuggee is not None:
                self.debuggee.send({"type": "request", "command": "terminate",
                                    "arguments": {}})
        self.respond(request)
        if not terminate or self.process is None:
            self.end(None)
        # A launched program's end sends exited and terminated.

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            try:
                self.process.kill()
            except OSError:
                pass

    def client_gone(self):
        # The editor went away without a word: as its disconnect would say.
        if self.terminate_on_end:
            self.kill()
        elif self.debuggee is not None:
            self.debuggee.send({"type": "request", "command": "disconnect",
                                "arguments": {"terminateDebuggee": False}})
        if self.debuggee_sock is not None:
            try:
                self.debuggee_sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    # ---- the program's side -----------------------------------------------------

    def from_debuggee(self, sock):
        reader = wire.Reader(sock)
        while True:
            try:
                message = reader.read()
            except wire.ProtocolError:
                continue
            if message is None:
                break
            if message.get("type") == "response":
                with self.pending_lock:
                    request = self.pending.pop(message.get("request_seq"), None)
                if request is None:
                    continue
                message["request_seq"] = request.get("seq", 0)
                self.client.send(message)
            elif message.get("type") == "event":
                if message.get("event") in ("exited", "terminated") and self.mode == "launch":
                    continue
                self.client.send(message)
        with self.pending_lock:
            self.debuggee_gone.set()
            left = list(self.pending.values())
            self.pending.clear()
        for request in left:
            self.respond(request, False, message="The program ended")
        if self.mode == "attach":
            self.end(None)

    def pump(self, stream, category):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(4096)
            if not data:
                break
            self.event("output", {"category": category,
                                  "output": data.decode("utf-8", "replace")})

    def wait_process(self):
        status = self.process.wait()
        for t in self.output_threads:
            t.join(5.0)
        self.end(status)

    def end(self, status):
        with self.end_lock:
            if self.ended:
                return
            self.ended = True
        if status is not None:
            self.event("exited", {"exitCode": status if status >= 0 else 128 - status})
        self.event("terminated")


def serve(reader, writer):
    adapter = Adapter(reader, writer)
    adapter.run()


def main(argv):
    port = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--port" and args:
            port = int(args.pop(0))
        elif arg.startswith("--port="):
            port = int(arg.split("=", 1)[1])
        else:
            sys.stderr.write("hookdap: unknown option %r\n"
                             "usage: python -m hookdap [--port N]\n" % arg)
            return 2
    if port is None:
        serve(wire.Reader(sys.stdin.buffer), wire.Writer(sys.stdout.buffer))
        return 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    sys.stderr.write("hookdap: adapter listening on 127.0.0.1:%d\n"
                     % listener.getsockname()[1])
    sys.stderr.flush()
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(wire.Reader(sock), wire.Writer(sock)),
                         daemon=True).start()
