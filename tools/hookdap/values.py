"""What the editor sees of the program's values: variables references,
children of containers and objects, evaluation in a frame, assignment.

A variables reference names a scope of a frame or a value; references are
handed out while a thread is stopped and dropped when it runs on, so the
table never keeps the program's objects alive past the stop.  All of this
runs on the debug server's reader thread, which the tracer never traces:
code the editor evaluates cannot stop.
"""
import sys

from hookdap import common
from hookdap.common import exception_text

PY2 = sys.version_info[0] == 2
REPR_LIMIT = 2000
if PY2:
    string_types = (str, unicode)  # noqa: F821
    integer_types = (int, long)  # noqa: F821
else:
    string_types = (str,)
    integer_types = (int,)

# Values shown as text only: expanding them shows nothing of use.
_ATOMS = string_types + integer_types + (float, complex, bool, type(None), bytes, bytearray)


class EvalError(Exception):
    pass


def safe_repr(value, limit=REPR_LIMIT):
    return common.safe_repr(value, limit)


def type_name(value):
    return type(value).__name__


def _is_plain_object(value):
    import types
    if isinstance(value, (types.ModuleType, types.FunctionType, types.BuiltinFunctionType,
                          types.MethodType, type)):
        return False
    return bool(getattr(value, "__dict__", None)) or bool(_slot_names(value))


def _slot_names(value):
    names = []
    for cls in getattr(type(value), "__mro__", ()):
        slots = cls.__dict__.get("__slots__", ())
        if isinstance(slots, string_types):
            slots = (slots,)
        for name in slots:
            if name not in ("__dict__", "__weakref__") and hasattr(value, name):
                names.append(name)
    return names


class Refs(object):
    """The variables references of one stop."""

    def __init__(self):
        self.items = {}
        self.next_ref = 0

    def clear(self):
        self.items = {}

    def add(self, entry):
        self.next_ref += 1
        self.items[self.next_ref] = entry
        return self.next_ref

    def get(self, ref):
        return self.items.get(ref)

    def scope(self, frame, which):
        return self.add(("scope", frame, which))

    def describe(self, value, name=None, evaluate_name=None):
        """The protocol's Variable (or evaluate result) fields for a value."""
        out = {"value": safe_repr(value), "type": type_name(value), "variablesReference": 0}
        if name is not None:
            out["name"] = name
        if evaluate_name:
            out["evaluateName"] = evaluate_name
        if isinstance(value, _ATOMS):
            return out
        if isinstance(value, (list, tuple)):
            if value:
                out["variablesReference"] = self.add(("value", value, evaluate_name))
                out["indexedVariables"] = len(value)
        elif isinstance(value, dict):
            if value:
                out["variablesReference"] = self.add(("value", value, evaluate_name))
                out["namedVariables"] = len(value)
        elif isinstance(value, (set, frozenset)):
            if value:
                out["variablesReference"] = self.add(("value", value, evaluate_name))
                out["indexedVariables"] = len(value)
        elif _is_plain_object(value):
            out["variablesReference"] = self.add(("value", value, evaluate_name))
        return out

    def children(self, ref, start=0, count=0, only=None):
        """(name, value, evaluate_name) of the children of a reference."""
        entry = self.items.get(ref)
        if entry is None:
            raise EvalError("Unknown variablesReference %r: the thread ran on since" % (ref,))
        if entry[0] == "scope":
            frame, which = entry[1], entry[2]
            mapping = frame.f_globals if which == "globals" else frame.f_locals
            rows = [(k, v, k) for k, v in list(mapping.items())
                    if not (which == "globals" and k == "__builtins__")]
            rows.sort(key=lambda row: str(row[0]))
            return self._page(rows, start, count)
        value, base = entry[1], entry[2]
        if isinstance(value, (list, tuple)):
            rows = [(str(i), v, "%s[%d]" % (base, i) if base else None)
                    for i, v in enumerate(value)]
        elif isinstance(value, (set, frozenset)):
            items = sorted(value, key=safe_repr)
            rows = [(str(i), v, None) for i, v in enumerate(items)]
        elif isinstance(value, dict):
            rows = [(safe_repr(k), v, "%s[%s]" % (base, safe_repr(k)) if base else None)
                    for k, v in list(value.items())]
        else:
            names = sorted(set(list(getattr(value, "__dict__", {}) or {}) + _slot_names(value)),
                           key=str)
            rows = []
            for n in names:
                try:
                    v = getattr(value, n)
                except Exception:
                    exc_type, exc_value = sys.exc_info()[:2]
                    v = _Unreadable(exception_text(exc_type, exc_value))
                rows.append((n, v, "%s.%s" % (base, n) if base else None))
        return self._page(rows, start, count)

    def _page(self, rows, start, count):
        start = max(0, int(start or 0))
        if count:
            return rows[start:start + int(count)]
        return rows[start:]

    def assign(self, ref, name, value):
        """Sets child `name` of a reference to `value`; returns the value."""
        entry = self.items.get(ref)
        if entry is None:
            raise EvalError("Unknown variablesReference %r" % (ref,))
        if entry[0] == "scope":
            frame, which = entry[1], entry[2]
            if which == "globals":
                frame.f_globals[name] = value
            else:
                set_local(frame, name, value)
            return value
        target = entry[1]
        if isinstance(target, list):
            target[int(name)] = value
        elif isinstance(target, dict):
            for key in list(target):
                if safe_repr(key) == name:
                    target[key] = value
                    break
            else:
                raise EvalError("No key %s in the dict" % name)
        elif isinstance(target, (tuple, set, frozenset)):
            raise EvalError("A %s cannot be changed" % type_name(target))
        else:
            setattr(target, name, value)
        return value


class _Unreadable(object):
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return "<unreadable: %s>" % self.text


# Set by the server: writes a frame's locals mapping back into its fast
# locals (the tracer's locals_to_fast), where the interpreter needs it.
locals_to_fast = None


def set_local(frame, name, value):
    mapping = frame.f_locals
    mapping[name] = value
    if type(mapping) is dict and mapping is not frame.f_globals and locals_to_fast:
        locals_to_fast(frame)


def evaluate(expression, frame, statements=False):
    """Evaluates `expression` in the frame (or __main__'s globals); with
    `statements`, runs it as statements when it is not an expression and
    returns None.  Raises EvalError with the exception's text."""
    if frame is not None:
        globals_, locals_ = frame.f_globals, frame.f_locals
    else:
        globals_ = sys.modules["__main__"].__dict__
        locals_ = globals_
    try:
        try:
            code = compile(expression, "<evaluate>", "eval", 0, True)
        except SyntaxError:
            if not statements:
                raise
            code = compile(expression, "<evaluate>", "exec", 0, True)
            exec(code, globals_, locals_)
            if frame is not None and type(locals_) is dict and locals_ is not globals_ \
                    and locals_to_fast:
                locals_to_fast(frame)
            return _NO_VALUE
        return eval(code, globals_, locals_)
    except Exception:
        exc_type, exc_value = sys.exc_info()[:2]
        raise EvalError(exception_text(exc_type, exc_value))


class _NoValue(object):
    pass


_NO_VALUE = _NoValue()


def is_no_value(value):
    return value is _NO_VALUE
