"""The editor's breakpoints and how they map onto the tracer's.

The editor sends every breakpoint of a file at once.  Each gets an id, a
line moved to the next line that has code (found by compiling the file in
the program's own interpreter, so lines are that version's), and one tracer
breakpoint per distinct line, without condition.  Conditions, hit
conditions and log messages are the server's: at a stop on a line it asks
`hits(frame)` which of the line's breakpoints want to stop, and which log
messages to print.  A file no loaded module comes from is "not verified"
until a module from it is imported.
"""
import os
import re
import sys

from hookdap.values import EvalError, evaluate, safe_repr

_HIT_CONDITION = re.compile(r"^\s*(==|>=|<=|>|<|%)?\s*(\d+)\s*$")
_LOG_PART = re.compile(r"\{([^{}]+)\}")


def code_lines(path):
    """The set of lines of `path` that start code, or None (no file, or it
    does not compile)."""
    try:
        with open(path, "rb") as f:
            source = f.read()
        code = compile(source, path, "exec", 0, True)
    except Exception:
        return None
    import dis
    lines = set()
    stack = [code]
    while stack:
        co = stack.pop()
        for _, line in dis.findlinestarts(co):
            if line is not None and line > 0:
                lines.add(line)
        for const in co.co_consts:
            if hasattr(const, "co_code"):
                stack.append(const)
    return lines


def module_file(module):
    filename = getattr(module, "__file__", None)
    if not filename:
        return None
    if filename.endswith((".pyc", ".pyo")):
        filename = filename[:-1]
    return os.path.abspath(filename)


def same_file(a, b):
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)
    except (OSError, AttributeError):
        return False


class Breakpoint(object):
    def __init__(self, ident, path, line, asked):
        self.id = ident
        self.path = path
        self.requested = line
        self.line = line
        self.condition = asked.get("condition") or None
        self.hit_condition = asked.get("hitCondition") or None
        self.log_message = asked.get("logMessage")
        self.hits = 0
        self.verified = False
        self.message = None

    def wire(self):
        out = {"id": self.id, "verified": self.verified, "line": self.line,
               "source": {"path": self.path, "name": os.path.basename(self.path)}}
        if self.message:
            out["message"] = self.message
        return out


class BreakpointTable(object):
    def __init__(self, tracer, loaded_files):
        self.h = tracer
        self.by_path = {}          # path -> [Breakpoint]
        self.next_id = 0
        self.loaded_files = loaded_files   # callable: the set of loaded files

    def set_file(self, path, wanted):
        """Replaces the breakpoints of a file; returns them."""
        path = os.path.abspath(path)
        for bp in self.by_path.pop(path, []):
            self._clear_line(bp.path, bp.line)
        lines = code_lines(path)
        loaded = any(same_file(path, f) for f in self.loaded_files())
        made = []
        for asked in wanted:
            self.next_id += 1
            line = asked.get("line")
            if not isinstance(line, int) or line < 1:
                line = 0
            bp = Breakpoint(self.next_id, path, line, asked)
            made.append(bp)
            if bp.hit_condition and not _HIT_CONDITION.match(bp.hit_condition):
                bp.message = "Bad hit condition %r: use N, >= N, > N, == N, < N, <= N or %% N" \
                    % bp.hit_condition
                continue
            if lines is None:
                bp.message = "No Python source at %s" % path
                continue
            later = sorted(n for n in lines if n >= line)
            if not later:
                bp.message = "No code at or after line %d" % line
                continue
            bp.line = later[0]
            self.h.set_break(path, "", bp.line, 1, 0, None, 0)
            bp.verified = loaded
            if not loaded:
                bp.message = "The module is not loaded yet"
        self.by_path[path] = made
        return made

    def _clear_line(self, path, line):
        try:
            self.h.clear_breaks(path, line)
        except Exception:
            pass

    def clear_all(self):
        self.by_path = {}
        self.h.clear_all_breaks()

    def module_loaded(self, filename):
        """Breakpoints of a file that just loaded, now verified."""
        changed = []
        for path, bps in self.by_path.items():
            if not same_file(path, filename):
                continue
            for bp in bps:
                if not bp.verified and bp.message == "The module is not loaded yet":
                    bp.verified = True
                    bp.message = None
                    changed.append(bp)
        return changed

    def at(self, filename, line):
        filename = os.path.abspath(filename)
        bps = self.by_path.get(filename)
        if bps is None:
            for path, candidates in self.by_path.items():
                if same_file(path, filename):
                    bps = candidates
                    break
        return [bp for bp in bps or () if bp.line == line and bp.message is None]

    def hits(self, frame):
        """At a stop on a line: (ids of the breakpoints that stop here, log
        lines to print).  Counts the hits of those whose condition holds."""
        stopping, logs = [], []
        for bp in self.at(frame.f_code.co_filename, frame.f_lineno):
            if bp.condition:
                try:
                    if not evaluate(bp.condition, frame):
                        continue
                except EvalError:
                    # A condition that fails stops: the user sees why.
                    pass
            bp.hits += 1
            if bp.hit_condition and not _hit_condition_holds(bp.hit_condition, bp.hits):
                continue
            if bp.log_message is not None:
                logs.append(_interpolate(bp.log_message, frame))
            else:
                stopping.append(bp.id)
        return stopping, logs


def _hit_condition_holds(text, hits):
    match = _HIT_CONDITION.match(text)
    if not match:
        return False
    op, n = match.group(1) or "==", int(match.group(2))
    if op == "==":
        return hits == n
    if op == ">=":
        return hits >= n
    if op == ">":
        return hits > n
    if op == "<=":
        return hits <= n
    if op == "<":
        return hits < n
    return n > 0 and hits % n == 0


def _interpolate(message, frame):
    def part(match):
        try:
            value = evaluate(match.group(1), frame)
        except EvalError as exc:
            return "<%s>" % exc
        if isinstance(value, str):
            return value
        return safe_repr(value)
    return _LOG_PART.sub(part, message)
