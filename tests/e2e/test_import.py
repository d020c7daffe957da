"""Importing the module: silent on served interpreters, a clean refusal on
the ones it does not serve."""
from __future__ import print_function

import os
import sys
import unittest

from e2e_support import (ChildMixin, MODULE_FILE, MODULE_NAME, REFUSAL_MESSAGE,
                         REFUSED, SKIP_ON_REFUSED, SKIP_ON_SUPPORTED,
                         load_module, module_dir, other_lines,
                         run_child)

def same_file(a, b):
    return os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b))


@unittest.skipIf(REFUSED, SKIP_ON_REFUSED)
class ServedImportTest(ChildMixin, unittest.TestCase):

    def test_fresh_import_writes_nothing(self):
        result = run_child("""
            import hooktracer_x64
        """)
        self.assertChildOk(result)
        self.assertEqual(result.out, "")

    def test_module_comes_from_the_module_dir(self):
        h = load_module()
        self.assertEqual(h.__name__, MODULE_NAME)
        self.assertTrue(h.__file__.endswith(MODULE_FILE), h.__file__)
        self.assertTrue(same_file(h.__file__, os.path.join(module_dir(), MODULE_FILE)),
                        "imported %s, expected the one in %s" % (h.__file__, module_dir()))

    def test_reimport_after_removal_from_sys_modules(self):
        result = run_child("""
            import array
            import hooktracer_x64 as first
            first.set_dprintf_mask(0x7e)
            del sys.modules["hooktracer_x64"]
            import hooktracer_x64 as second
            assert second.__name__ == "hooktracer_x64", second.__name__
            for h in (second, first):
                assert h.getpid() == os.getpid()
                h.set_dprintf_mask(0x12)
                assert h.get_dprintf_mask() == 0x12
                buf = bytearray(4)
                assert h.CopyIntoBuffer(buf, 1, b"xyz") == 3
                assert bytes(buf) == b"\\x00xyz", buf
                def f():
                    x = 1
                    sys._getframe().f_locals["x"] = 2
                    h.locals_to_fast(sys._getframe())
                    return x
                assert f() == 2
            # A third round, after the second module went away too.
            del sys.modules["hooktracer_x64"]
            del second
            import hooktracer_x64 as third
            assert third.getpid() == os.getpid()
            sys.stdout.write("done\\n")
        """)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["done"])

    def test_first_import_from_a_worker_thread(self):
        result = run_child("""
            import threading
            outcome = []
            def work():
                try:
                    import hooktracer_x64 as h
                    def f():
                        x = "before"
                        sys._getframe().f_locals["x"] = "after"
                        h.locals_to_fast(sys._getframe())
                        return x
                    outcome.append((h.getpid() == os.getpid(), f()))
                except BaseException as e:
                    outcome.append(repr(e))
            t = threading.Thread(target=work)
            t.start()
            t.join()
            import hooktracer_x64 as h
            sys.stdout.write("%r %r\\n" % (outcome, h.get_dprintf_mask()))
        """)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["[(True, 'after')] 84"])


@unittest.skipUnless(REFUSED, SKIP_ON_SUPPORTED)
class RefusedImportTest(ChildMixin, unittest.TestCase):

    def assertOnlyBindingNoise(self, result):
        self.assertEqual(other_lines(result.err), [],
                         "unexpected stderr before/after the refusal\n" + result.describe())

    def test_import_raises_runtime_error_every_time(self):
        for attempt in (1, 2):
            with self.assertRaises(RuntimeError) as caught:
                load_module()
            self.assertEqual(str(caught.exception), REFUSAL_MESSAGE, "attempt %d" % attempt)
            self.assertNotIn(MODULE_NAME, sys.modules)

    def test_uncaught_refusal_is_an_ordinary_error_exit(self):
        result = run_child("""
            import hooktracer_x64
            sys.stdout.write("imported\\n")
        """)
        self.assertChildExited(result, 1)
        self.assertEqual(result.out, "")
        lines = [line for line in result.err.splitlines() if line.strip()]
        self.assertTrue(lines, result.describe())
        self.assertEqual(lines[-1], "RuntimeError: " + REFUSAL_MESSAGE, result.describe())
        self.assertIn("Traceback (most recent call last):", result.err)

    def test_caught_refusal_leaves_a_working_interpreter(self):
        result = run_child("""
            import gc
            messages = []
            for attempt in range(3):
                try:
                    import hooktracer_x64
                except RuntimeError as e:
                    messages.append(str(e))
                else:
                    messages.append("imported")
                assert "hooktracer_x64" not in sys.modules
            gc.collect()
            import json
            sys.stdout.write(json.dumps(messages) + "\\n")
        """)
        self.assertChildOk(result, quiet_stderr=False)
        self.assertOnlyBindingNoise(result)
        self.assertEqual(self.childLines(result),
                         ['["%s", "%s", "%s"]' % ((REFUSAL_MESSAGE,) * 3)])

    def test_refusal_while_tracing_and_from_a_thread(self):
        # A debugger imports its tracer with tracing already active and not
        # necessarily on the main thread: the refusal must be the same there.
        result = run_child("""
            import threading
            def tracer(frame, event, arg):
                return tracer
            outcome = []
            def work():
                sys.settrace(tracer)
                try:
                    import hooktracer_x64
                    outcome.append("imported")
                except RuntimeError as e:
                    outcome.append(str(e))
                finally:
                    sys.settrace(None)
            t = threading.Thread(target=work)
            t.start()
            t.join()
            sys.stdout.write(outcome[0] + "\\n")
        """)
        self.assertChildOk(result, quiet_stderr=False)
        self.assertOnlyBindingNoise(result)
        self.assertEqual(self.childLines(result), [REFUSAL_MESSAGE])


if __name__ == "__main__":
    unittest.main()
