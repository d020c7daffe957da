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

from e2e_support import (ChildMixin, DEFAULT_DPRINTF_MASK, PY2, REFUSED,
                         SKIP_ON_REFUSED, load_module, run_child)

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

    def test_default_mask_in_a_fresh_process(self):
        result = run_child("""
            import hooktracer_x64 as h
            sys.stdout.write("%d\\n" % h.get_dprintf_mask())
        """)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), [str(DEFAULT_DPRINTF_MASK)])

    def test_set_then_get_round_trips(self):
        for mask in (0x7E, 0, DEFAULT_DPRINTF_MASK, 0x40, 0x02, 0x7FFFFFFF):
            self.assertIsNone(self.h.set_dprintf_mask(mask))
            got = self.h.get_dprintf_mask()
            self.assertEqual(got, mask)
            self.assertIs(type(got), int)

    def test_all_bits_mask(self):
        # -1 turns every category on, whatever the integer it reads back as.
        self.h.set_dprintf_mask(-1)
        self.assertEqual(self.h.get_dprintf_mask() & 0xFFFFFFFF, 0xFFFFFFFF)

    def test_bad_arguments_are_refused_and_keep_the_mask(self):
        self.h.set_dprintf_mask(0x14)
        for args in (("x",), (None,), (1.5,), (), (1, 2), ([1],)):
            with self.assertRaises(TypeError):
                self.h.set_dprintf_mask(*args)
            self.assertEqual(self.h.get_dprintf_mask(), 0x14, "after %r" % (args,))
        for value in (2 ** 31, 2 ** 40, -2 ** 40):
            with self.assertRaises(OverflowError):
                self.h.set_dprintf_mask(value)
            self.assertEqual(self.h.get_dprintf_mask(), 0x14, "after %r" % (value,))
        with self.assertRaises(TypeError):
            self.h.get_dprintf_mask(1)

    def test_mask_is_one_per_process_across_threads(self):
        seen = []
        def work():
            self.h.set_dprintf_mask(0x22)
            seen.append(self.h.get_dprintf_mask())
        t = threading.Thread(target=work)
        t.start()
        t.join()
        self.assertEqual(seen, [0x22])
        self.assertEqual(self.h.get_dprintf_mask(), 0x22)


class ProcessTest(ModuleTestCase):

    def test_getpid_is_the_process_id(self):
        pid = self.h.getpid()
        self.assertIs(type(pid), int)
        self.assertEqual(pid, os.getpid())
        seen = []
        t = threading.Thread(target=lambda: seen.append(self.h.getpid()))
        t.start()
        t.join()
        self.assertEqual(seen, [os.getpid()])

    def test_getpid_in_a_child_process(self):
        result = run_child("""
            import hooktracer_x64 as h
            sys.stdout.write("%d %d\\n" % (h.getpid(), os.getpid()))
        """)
        self.assertChildOk(result)
        reported, actual = self.childLines(result)[0].split()
        self.assertEqual(reported, actual)
        self.assertNotEqual(int(reported), os.getpid())

    def test_fork_ok_accepts_anything_positional(self):
        self.assertIsNone(self.h.fork_ok())
        self.assertIsNone(self.h.fork_ok(1, "two", None))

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

    def test_several_locals_and_types(self):
        h = self.h

        def f(a, b=2):
            c = None
            frame = sys._getframe()
            d = frame.f_locals
            d["a"] = "text"
            d["b"] = [1, 2]
            d["c"] = {"k": 3}
            h.locals_to_fast(frame)
            return a, b, c

        self.assertEqual(f(0), ("text", [1, 2], {"k": 3}))

    def test_name_missing_from_the_dict_stays_bound(self):
        # Only changes are written back: dropping a key does not unbind.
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
            h.locals_to_fast(frame)
            return x, y

        self.assertEqual(f(), (10, 2))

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

    def test_caller_frame(self):
        h = self.h

        def callee():
            frame = sys._getframe(1)
            frame.f_locals["v"] = "changed"
            h.locals_to_fast(frame)

        def caller():
            v = "original"
            callee()
            return v

        self.assertEqual(caller(), "changed")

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

    def test_from_a_worker_thread(self):
        h = self.h
        results = []

        def work(n):
            x = None
            sys._getframe().f_locals["x"] = n * 10
            h.locals_to_fast(sys._getframe())
            results.append(x)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [0, 10, 20, 30])

    def test_non_frames_are_refused(self):
        def gen():
            yield

        for args in ((), (1,), (None,), (gen(),), (gen.__code__,),
                     (sys._getframe(), 0)):
            with self.assertRaises(TypeError):
                self.h.locals_to_fast(*args)

    def test_repeated_calls_keep_references_balanced(self):
        frame = sys._getframe()
        self.assertRefcountSteady(frame, lambda: self.h.locals_to_fast(frame))
        self.assertRefcountSteady(None, lambda: self.h.locals_to_fast(frame))


class PyFrameLocalsToFastTest(ModuleTestCase):

    def test_clear_zero_writes_back_and_keeps_missing_names(self):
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
            self.assertIsNone(h.PyFrame_LocalsToFast(frame, 0))
            return x, y

        self.assertEqual(f(), (10, 2))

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

    def test_bad_arguments_are_refused(self):
        frame = sys._getframe()
        for args in ((), (frame,), (1, 0), (None, 0), (frame, "x"), (frame, None),
                     (frame, 0, 0)):
            with self.assertRaises(TypeError):
                self.h.PyFrame_LocalsToFast(*args)


class CopyIntoBufferTest(ModuleTestCase):

    def test_copy_is_truncated_to_the_buffer(self):
        buf = bytearray(10)
        self.assertEqual(self.h.CopyIntoBuffer(buf, 8, b"abcde"), 2)
        self.assertEqual(bytes(buf), b"\0" * 8 + b"ab")

    def test_copy_that_fits(self):
        buf = bytearray(b"......")
        copied = self.h.CopyIntoBuffer(buf, 1, b"xyz")
        self.assertIs(type(copied), int)
        self.assertEqual(copied, 3)
        self.assertEqual(bytes(buf), b".xyz..")
        self.assertEqual(self.h.CopyIntoBuffer(buf, 0, b"ABCDEF"), 6)
        self.assertEqual(bytes(buf), b"ABCDEF")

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

    def test_large_buffer(self):
        size = 1 << 20
        buf = bytearray(size)
        self.assertEqual(self.h.CopyIntoBuffer(buf, size - 3, b"abcdefghij"), 3)
        self.assertEqual(bytes(buf[-4:]), b"\0abc")
        data = b"z" * size
        self.assertEqual(self.h.CopyIntoBuffer(buf, 0, data), size)
        self.assertEqual(bytes(buf), data)

    def test_read_only_buffers_are_refused(self):
        for target in (read_only_bytes("abc"), memoryview(read_only_bytes("abc")), u"abc"):
            with self.assertRaises(TypeError):
                self.h.CopyIntoBuffer(target, 0, b"x")

    @unittest.skipIf(PY2, "2.7 encodes unicode data with the default codec")
    def test_text_data_is_copied_as_utf8(self):
        buf = bytearray(4)
        self.assertEqual(self.h.CopyIntoBuffer(buf, 1, u"\xe9t"), 3)
        self.assertEqual(bytes(buf), b"\0\xc3\xa9t")

    def test_bad_arguments_are_refused(self):
        buf = bytearray(b"abc")
        for args in ((), (buf,), (buf, 0), (buf, "0", b"x"), (buf, None, b"x"),
                     (buf, 0.0, b"x"), (buf, 0, None), (buf, 0, 5), (None, 0, b"x"),
                     (buf, 0, b"x", 1)):
            with self.assertRaises(TypeError):
                self.h.CopyIntoBuffer(*args)
        with self.assertRaises(OverflowError):
            self.h.CopyIntoBuffer(buf, 2 ** 40, b"x")
        self.assertEqual(bytes(buf), b"abc")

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

    def test_keyword_arguments_are_refused(self):
        h = self.h
        frame = sys._getframe()
        buf = bytearray(2)
        h.set_dprintf_mask(0x10)
        calls = (
            lambda: h.getpid(x=1),
            lambda: h.fork_ok(x=1),
            lambda: h.set_dprintf_mask(mask=0x7e),
            lambda: h.get_dprintf_mask(x=1),
            lambda: h.locals_to_fast(frame=frame),
            lambda: h.PyFrame_LocalsToFast(frame, clear=0),
            lambda: h.CopyIntoBuffer(buf, 0, data=b"zz"),
        )
        for call in calls:
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(h.get_dprintf_mask(), 0x10)
        self.assertEqual(bytes(buf), b"\0\0")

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
