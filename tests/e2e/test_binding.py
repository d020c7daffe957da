"""What the module bound to (`_binding_info`), checked against the live
interpreter: the version it read, the library it found and the structure
offsets it computed.  Offsets are verified by reading the interpreter's own
records through ctypes and comparing with what Python reports about them.
A refused interpreter is bound all the same, whether its C API lives in a
shared library or in a statically linked executable."""
from __future__ import print_function

import os
import sys
import threading
import unittest

from e2e_support import (ChildMixin, REFUSAL_MESSAGE, REFUSED, SKIP_ON_REFUSED,
                         SKIP_ON_SUPPORTED, load_module, run_child)

try:
    import ctypes
except ImportError:  # an interpreter built without libffi
    ctypes = None

MAPS = "/proc/self/maps"


def mapped_files():
    files = set()
    with open(MAPS) as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(os.path.realpath(fields[5].strip()))
    return files


def interpreter_object(files):
    """The mapped file that should hold the C API: the one libpython when
    a library is loaded, else the executable (a statically linked
    interpreter)."""
    libpythons = [f for f in files if os.path.basename(f).startswith("libpython")]
    if libpythons:
        return libpythons
    return [os.path.realpath(sys.executable)]


def current_thread_ident():
    try:
        return threading.get_ident()
    except AttributeError:  # 2.7
        import thread
        return thread.get_ident()


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
class BindingInfoTest(ChildMixin, unittest.TestCase):

    def setUp(self):
        self.info = load_module()._binding_info

    def test_version_matches_the_interpreter(self):
        self.assertEqual(tuple(self.info["version"]), tuple(sys.version_info[:3]))
        self.assertEqual(self.info["api_version"], sys.api_version)
        self.assertEqual(self.info["generation"], sys.version_info[0])
        self.assertEqual(bool(self.info["trace_refs"]), hasattr(sys, "getobjects"))

    @unittest.skipUnless(os.path.exists(MAPS), "no %s on this platform" % MAPS)
    def test_library_is_the_one_loaded_in_this_process(self):
        files = mapped_files()
        library = os.path.realpath(self.info["library"])
        self.assertIn(library, files)
        self.assertTrue(self.info["is_libpython"])
        self.assertEqual([library], interpreter_object(files))

    def test_same_answer_in_a_fresh_process(self):
        result = run_child("""
            import hooktracer_x64 as h
            info = h._binding_info
            sys.stdout.write("%r\\n" % (sorted((k, v) for k, v in info["offsets"].items()),))
        """)
        self.assertChildOk(result)
        here = sorted((k, v) for k, v in self.info["offsets"].items())
        self.assertEqual(self.childLines(result), [repr(here)])


@unittest.skipUnless(REFUSED, SKIP_ON_SUPPORTED)
@unittest.skipUnless(os.path.exists(MAPS), "no %s on this platform" % MAPS)
class RefusedBindingTest(unittest.TestCase):

    def test_refusal_is_about_the_version_of_a_bound_interpreter(self):
        with self.assertRaises(RuntimeError) as caught:
            load_module()
        self.assertEqual(str(caught.exception), REFUSAL_MESSAGE)
        library = os.path.realpath(caught.exception._binding_library)
        self.assertEqual([library], interpreter_object(mapped_files()))

    def test_refusal_is_quiet(self):
        # Entries a version no longer has are not looked for, so nothing is
        # reported missing before the refusal.
        result = run_child("""
            try:
                import hooktracer_x64
            except RuntimeError:
                sys.stdout.write("refused\\n")
        """)
        self.assertEqual((result.out, result.err), ("refused\n", ""), result.describe())


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
@unittest.skipIf(ctypes is None, "ctypes is not available")
class OffsetsTest(unittest.TestCase):
    """Each published offset, read in a live record, holds what it should."""

    def setUp(self):
        self.offsets = load_module()._binding_info["offsets"]
        api = ctypes.pythonapi
        api.PyThreadState_Get.restype = ctypes.c_void_p
        api.PyThreadState_Get.argtypes = []
        api.PyInterpreterState_Head.restype = ctypes.c_void_p
        api.PyInterpreterState_Head.argtypes = []
        self.api = api

    def offset(self, name):
        value = self.offsets[name]
        self.assertTrue(value >= 0, "%s is not available: %r" % (name, value))
        return value

    def pointer_at(self, base, name):
        return ctypes.c_void_p.from_address(base + self.offset(name)).value

    def int_at(self, base, name):
        return ctypes.c_int.from_address(base + self.offset(name)).value

    def test_object_header(self):
        obj = object()
        self.assertEqual(self.pointer_at(id(obj), "ob_type"), id(object))
        refcnt = ctypes.c_ssize_t.from_address(id(obj) + self.offset("ob_refcnt"))
        before = refcnt.value
        alias = obj
        self.assertEqual(refcnt.value, before + 1)
        del alias
        self.assertEqual(refcnt.value, before)

    def test_frame_fields(self):
        # From 3.11 a frame object wraps an interpreter frame (f_frame) that
        # holds code, globals and locals, and its own f_back stays null
        # while it runs.
        thin = self.offsets["frame.f_frame"] >= 0

        def probe():
            frame = sys._getframe()
            base = id(frame)
            record = self.pointer_at(base, "frame.f_frame") if thin else base
            prefix = "iframe." if thin else "frame."
            self.assertEqual(self.pointer_at(base, "frame.f_back"),
                             None if thin else id(frame.f_back))
            self.assertEqual(self.pointer_at(record, prefix + "f_code"), id(frame.f_code))
            self.assertEqual(self.pointer_at(record, prefix + "f_globals"), id(frame.f_globals))
            if not thin:
                local_dict = frame.f_locals
                self.assertEqual(self.pointer_at(base, "frame.f_locals"), id(local_dict))

            def tracer(*args):
                return None
            frame.f_trace = tracer
            self.assertEqual(self.pointer_at(base, "frame.f_trace"), id(tracer))
            frame.f_trace = None
            if thin:
                return 0, 1
            outside = self.int_at(base, "frame.f_iblock")
            try:
                inside = self.int_at(base, "frame.f_iblock")
            finally:
                pass
            return outside, inside

        self.assertEqual(probe(), (0, 1))

    def test_thread_state_fields(self):
        tstate = self.api.PyThreadState_Get()
        self.assertEqual(self.pointer_at(tstate, "tstate.interp"),
                         self.api.PyInterpreterState_Head())
        # Read inline: a helper call would be the current frame.  From 3.11
        # the thread state points at an interpreter frame instead.
        if self.offsets["tstate.frame"] >= 0:
            frame_field = tstate + self.offset("tstate.frame")
            self.assertEqual(ctypes.c_void_p.from_address(frame_field).value,
                             id(sys._getframe()))
        ident = ctypes.c_ulong.from_address(tstate + self.offset("tstate.thread_id")).value
        self.assertEqual(ident, current_thread_ident() % (1 << (8 * ctypes.sizeof(ctypes.c_ulong))))

    def test_thread_state_tracing_fields(self):
        tstate = self.api.PyThreadState_Get()
        h = load_module()
        seen = []

        def tracer(frame, event, arg):
            if not seen:
                seen.append((self.int_at(tstate, "tstate.tracing"), h.get_tstate_use_tracing()))
            return None

        def traced():
            return 1

        previous = sys.gettrace()
        if previous is not None:
            self.skipTest("a trace function is already installed")
        sys.settrace(tracer)
        try:
            traceobj = self.pointer_at(tstate, "tstate.c_traceobj")
            use_tracing = h.get_tstate_use_tracing()
            traced()
        finally:
            sys.settrace(None)
        self.assertEqual(traceobj, id(tracer))
        self.assertNotEqual(use_tracing, 0)
        # Inside the trace function the interpreter counts one level of
        # tracing and switches tracing off.
        # 3.12 has no such switch: the module reads it as 1.
        self.assertEqual(seen, [(1, 1 if sys.version_info >= (3, 12) else 0)])
        self.assertEqual(self.int_at(tstate, "tstate.tracing"), 0)
        self.assertEqual(self.pointer_at(tstate, "tstate.c_traceobj"), None)

    def test_thread_state_of_another_thread(self):
        out = []

        def work():
            tstate = self.api.PyThreadState_Get()
            frame_ok = True
            if self.offsets["tstate.frame"] >= 0:
                frame_field = tstate + self.offset("tstate.frame")
                frame_ok = ctypes.c_void_p.from_address(frame_field).value == id(sys._getframe())
            out.append((ctypes.c_ulong.from_address(tstate + self.offset("tstate.thread_id")).value,
                        current_thread_ident(), frame_ok))

        t = threading.Thread(target=work)
        t.start()
        t.join()
        ident, expected, frame_ok = out[0]
        self.assertEqual(ident, expected % (1 << (8 * ctypes.sizeof(ctypes.c_ulong))))
        self.assertTrue(frame_ok)

    def test_eval_frame_hook_slot(self):
        offset = self.offsets["interp.eval_frame"]
        if (3, 6) <= sys.version_info[:2] <= (3, 8):
            self.assertTrue(offset >= 0, offset)
        if sys.version_info[0] == 2:
            self.assertEqual(offset, -1)
        if offset < 0:
            return
        interp = self.api.PyInterpreterState_Head()
        default = ctypes.cast(self.api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
        self.assertEqual(ctypes.c_void_p.from_address(interp + offset).value, default)


if __name__ == "__main__":
    unittest.main()
