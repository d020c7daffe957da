"""The module's functions, called from the interpreter that runs the tests
(and from fresh child interpreters where process state matters)."""
from __future__ import print_function

import array
import gc
import os
import sys
import threading
import unittest

import e2e_support

from e2e_support import (ChildMixin, PY2, REFUSED, SKIP_ON_REFUSED, load_module,
                         run_child)

# Tolerance for sys.getrefcount() readings around a loop of calls: far below
# the loop length, so one reference gained or lost per call shows.
CALLS = 2000
REFCOUNT_SLACK = 50


def read_only_bytes(text):
    """An immutable byte string of this interpreter (str on 2.7)."""
    return bytes(text) if PY2 else text.encode("ascii")


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
class ModuleTestCase(ChildMixin, unittest.TestCase):
    def setUp(self):
        self.h = load_module()
        self.saved_mask = self.h.get_dprintf_mask()

    def tearDown(self):
        self.h.set_dprintf_mask(self.saved_mask)

    def assertRefcountSteady(self, obj, call):
        gc.collect()
        before = sys.getrefcount(obj)
        for _ in range(CALLS):
            call()
        gc.collect()
        after = sys.getrefcount(obj)
        self.assertTrue(abs(after - before) < REFCOUNT_SLACK,
                        "refcount moved from %d to %d over %d calls" % (before, after, CALLS))


class DprintfMaskTest(ModuleTestCase):

    def test_mask_is_one_per_process_across_threads(self):
        seen = []
        def work():
            for mask in (0, 0x7FFFFFFF, 0x22):
                self.h.set_dprintf_mask(mask)
                seen.append(self.h.get_dprintf_mask())
        t = threading.Thread(target=work)
        t.start()
        t.join()
        self.assertEqual(seen, [0, 0x7FFFFFFF, 0x22])
        self.assertEqual(self.h.get_dprintf_mask(), 0x22)


class ProcessTest(ModuleTestCase):

    def test_getpid_is_the_process_id(self):
        self.assertEqual(self.h.getpid(), os.getpid())
        seen = []
        t = threading.Thread(target=lambda: seen.append(self.h.getpid()))
        t.start()
        t.join()
        self.assertEqual(seen, [os.getpid()])

    @unittest.skipUnless(hasattr(os, "fork"), "no os.fork on this platform")
    @unittest.skipIf(e2e_support.SANITIZED, "fork under the preloaded sanitizer runtimes")
    def test_module_keeps_working_after_fork(self):
        result = run_child("""
            import hooktracer_x64 as h
            h.set_dprintf_mask(0x3c)
            parent = h.getpid()
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    os.close(r)
                    h.fork_ok()
                    def f():
                        x = 0
                        sys._getframe().f_locals["x"] = 5
                        h.locals_to_fast(sys._getframe())
                        return x
                    buf = bytearray(3)
                    copied = h.CopyIntoBuffer(buf, 1, b"ab")
                    line = "%d %d %d %d %d %s\\n" % (
                        h.getpid(), os.getpid(), h.get_dprintf_mask(), f(),
                        copied, bytes(buf[1:]).decode("ascii"))
                    os.write(w, line.encode("ascii"))
                    status = 0
                finally:
                    os._exit(status)
            os.close(w)
            chunks = []
            while True:
                data = os.read(r, 256)
                if not data:
                    break
                chunks.append(data)
            _, status = os.waitpid(pid, 0)
            sys.stdout.write("%d %d %d\\n" % (parent, os.getpid(), status))
            sys.stdout.write(b"".join(chunks).decode("ascii"))
        """)
        self.assertChildOk(result)
        lines = self.childLines(result)
        self.assertEqual(len(lines), 2, result.describe())
        parent_reported, parent_actual, status = [int(v) for v in lines[0].split()]
        self.assertEqual(parent_reported, parent_actual)
        self.assertEqual(status, 0, "forked child failed\n" + result.describe())
        fields = lines[1].split()
        child_reported, child_actual = int(fields[0]), int(fields[1])
        self.assertEqual(child_reported, child_actual)
        self.assertNotEqual(child_reported, parent_actual)
        self.assertEqual(fields[2:], [str(0x3c), "5", "2", "ab"])


class LocalsToFastTest(ModuleTestCase):

    def test_change_reaches_the_running_function(self):
        h = self.h

        def without_call():
            x = 1
            sys._getframe().f_locals["x"] = 42
            return x

        def with_call():
            x = 1
            sys._getframe().f_locals["x"] = 42
            self.assertIsNone(h.locals_to_fast(sys._getframe()))
            return x

        # Without the call the dictionary change is lost; with it, it lands.
        # From 3.13 f_locals writes through by itself.
        self.assertEqual(without_call(), 42 if sys.version_info >= (3, 13) else 1)
        self.assertEqual(with_call(), 42)

    def test_name_missing_from_the_dict_stays_bound(self):
        # Only changes are written back: dropping a key does not unbind
        # (PyFrame_LocalsToFast with clear 0 alike).
        h = self.h

        def f(write_back):
            x = 1
            y = 2
            frame = sys._getframe()
            d = frame.f_locals
            d["x"] = 10
            try:
                del d["y"]
            except TypeError:  # 3.13: the proxy cannot unbind
                pass
            self.assertIsNone(write_back(frame))
            return x, y

        self.assertEqual(f(h.locals_to_fast), (10, 2))
        self.assertEqual(f(lambda frame: h.PyFrame_LocalsToFast(frame, 0)), (10, 2))

    def test_closure_cell_is_updated(self):
        h = self.h

        def outer():
            x = 1

            def inner():
                return x

            frame = sys._getframe()
            frame.f_locals["x"] = 42
            h.locals_to_fast(frame)
            return x, inner()

        self.assertEqual(outer(), (42, 42))

    def test_suspended_generator_frame(self):
        def gen():
            x = 1
            yield
            yield x

        g = gen()
        next(g)
        frame = g.gi_frame
        frame.f_locals["x"] = 7
        self.h.locals_to_fast(frame)
        self.assertEqual(next(g), 7)

    def test_module_level_frame_is_harmless(self):
        namespace = {"h": self.h, "sys": sys}
        exec("h.locals_to_fast(sys._getframe())\ny = 3\n", namespace)
        self.assertEqual(namespace["y"], 3)

    def test_repeated_calls_keep_references_balanced(self):
        frame = sys._getframe()
        self.assertRefcountSteady(frame, lambda: self.h.locals_to_fast(frame))
        self.assertRefcountSteady(None, lambda: self.h.locals_to_fast(frame))


class PyFrameLocalsToFastTest(ModuleTestCase):

    def test_clear_nonzero_unbinds_names_missing_from_the_dict(self):
        h = self.h

        def f():
            x = 1
            y = 2
            frame = sys._getframe()
            d = frame.f_locals
            d["x"] = 10
            try:
                del d["y"]
            except TypeError:  # 3.13: the proxy cannot unbind
                pass
            h.PyFrame_LocalsToFast(frame, 1)
            try:
                y
            except NameError:  # UnboundLocalError is one
                return x, "unbound"
            return x, y

        # The interpreter's own function decides: 3.12's binds None to a
        # name missing from the dict; from 3.13 f_locals writes through and
        # the function does nothing.
        expected = {(3, 12): (10, None), (3, 13): (10, 2)}
        self.assertEqual(f(), expected.get(sys.version_info[:2], (10, "unbound")))

class CopyIntoBufferTest(ModuleTestCase):

    def test_copy_is_truncated_to_the_buffer(self):
        buf = bytearray(10)
        self.assertEqual(self.h.CopyIntoBuffer(buf, 8, b"abcde"), 2)
        self.assertEqual(bytes(buf), b"\0" * 8 + b"ab")

    def test_offsets_outside_the_buffer_copy_nothing(self):
        for offset in (-1, -100, 6, 7, 1000, 2 ** 31 - 1):
            buf = bytearray(b"abcdef")
            self.assertEqual(self.h.CopyIntoBuffer(buf, offset, b"XY"), 0, offset)
            self.assertEqual(bytes(buf), b"abcdef", offset)
        buf = bytearray(b"abc")
        self.assertEqual(self.h.CopyIntoBuffer(buf, 1, b""), 0)
        self.assertEqual(self.h.CopyIntoBuffer(bytearray(), 0, b"x"), 0)
        self.assertEqual(bytes(buf), b"abc")

    def test_length_is_in_bytes_for_typed_arrays(self):
        arr = array.array("i", [0, 0, 0, 0])
        size = arr.itemsize * len(arr)
        self.assertEqual(self.h.CopyIntoBuffer(arr, size - 4, b"\x01" * 8), 4)
        self.assertEqual(arr[-1], 0x01010101)
        self.assertEqual(list(arr[:-1]), [0, 0, 0])
        small = array.array("b", [0] * 4)
        self.assertEqual(self.h.CopyIntoBuffer(small, 1, b"\x01\x02"), 2)
        self.assertEqual(list(small), [0, 1, 2, 0])

    def test_memoryview_window(self):
        # The count is bounded by the view, not by the object behind it.
        buf = bytearray(b"0123456789")
        view = memoryview(buf)[2:6]
        self.assertEqual(self.h.CopyIntoBuffer(view, 1, b"XXXXXX"), 3)
        self.assertEqual(bytes(buf), b"012XXX6789")
        if hasattr(view, "release"):
            view.release()

    def test_read_only_buffers_are_refused(self):
        for target in (read_only_bytes("abc"), memoryview(read_only_bytes("abc")), u"abc"):
            with self.assertRaises(TypeError):
                self.h.CopyIntoBuffer(target, 0, b"x")

    def test_buffer_is_released_after_every_call(self):
        # A bytearray with an export outstanding refuses to resize.
        buf = bytearray(b"abc")
        for _ in range(3):
            self.h.CopyIntoBuffer(buf, 0, b"x")
            with self.assertRaises(TypeError):
                self.h.CopyIntoBuffer(buf, 0, None)
            with self.assertRaises(OverflowError):
                self.h.CopyIntoBuffer(buf, 2 ** 40, b"x")
        buf.extend(b"def")
        del buf[0]
        self.assertEqual(bytes(buf), b"bcdef")

    def test_repeated_calls_keep_references_balanced(self):
        buf = bytearray(16)
        data = b"0123456789"
        self.assertRefcountSteady(buf, lambda: self.h.CopyIntoBuffer(buf, 3, data))
        self.assertRefcountSteady(data, lambda: self.h.CopyIntoBuffer(buf, 3, data))


class CallingConventionTest(ModuleTestCase):

    def test_none_results_are_new_references(self):
        h = self.h
        frame = sys._getframe()
        self.assertRefcountSteady(None, h.fork_ok)
        self.assertRefcountSteady(None, lambda: h.set_dprintf_mask(0x54))
        self.assertRefcountSteady(None, lambda: h.PyFrame_LocalsToFast(frame, 0))

    def test_integer_results_are_plain_int(self):
        # On 2.7 the module must build the interpreter's small int, not a long:
        # a wrong idea of the interpreter generation shows here.
        self.assertIs(type(self.h.getpid()), int)
        self.assertIs(type(self.h.get_dprintf_mask()), int)
        self.assertIs(type(self.h.CopyIntoBuffer(bytearray(1), 0, b"x")), int)

    def test_every_entry_point_in_one_process_then_clean_exit(self):
        # Layout or reference mistakes tend to surface late: at collection
        # or at interpreter shutdown.  Exercise everything, then exit.
        result = run_child("""
            import array, gc, threading
            import hooktracer_x64 as h
            def body(n):
                x = n
                frame = sys._getframe()
                frame.f_locals["x"] = n + 1
                h.locals_to_fast(frame)
                h.PyFrame_LocalsToFast(frame, 0)
                assert x == n + 1, (x, n)
                buf = bytearray(8)
                assert h.CopyIntoBuffer(buf, n % 10, b"abc") == max(0, min(3, 8 - n % 10))
                arr = array.array("b", [0] * 8)
                h.CopyIntoBuffer(arr, 0, b"\\x01" * 9)
                h.set_dprintf_mask(n & 0x7e)
                h.get_dprintf_mask()
                assert h.getpid() == os.getpid()
                h.fork_ok()
                for bad in ((None,), ("x",)):
                    try:
                        h.locals_to_fast(*bad)
                    except TypeError:
                        pass
                    else:
                        raise AssertionError("accepted %r" % (bad,))
            def loop():
                for n in range(3000):
                    body(n)
            threads = [threading.Thread(target=loop) for _ in range(3)]
            for t in threads:
                t.start()
            loop()
            for t in threads:
                t.join()
            gc.collect()
            h.set_dprintf_mask(0x2a)
            assert h.get_dprintf_mask() == 0x2a
            sys.stdout.write("ok\\n")
        """)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["ok"])


if __name__ == "__main__":
    unittest.main()
