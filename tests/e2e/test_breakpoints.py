"""Breakpoints end to end: where they stop, their counts, conditions and
changes, and how they reach modules imported before and after they were
set."""
from __future__ import print_function

import json
import os
import sys
import textwrap
import unittest

import e2e_support
from e2e_support import SERVER_PRELUDE, ChildMixin, FolderMixin, run_child

# The debug server of these tests: writes nothing itself; the test gives it
# the breakpoints to set (before or during the run) and reads back the stops
# as JSON on the last line of the output.
BP_SERVER = SERVER_PRELUDE + r'''
ROOT = os.environ["BP_ROOT"]
stops = []
def rec(kind, frame):
    code = frame.f_code
    rel = os.path.relpath(code.co_filename, ROOT) if os.path.isabs(code.co_filename) else code.co_filename
    stops.append("%s:%s:%d:%s" % (kind[0], rel, frame.f_lineno, code.co_name))
def on_stop(frame):
    h.continue_run()
def line(frame):
    rec("line", frame); on_stop(frame)
def ret(frame, value):
    rec("return", frame); on_stop(frame)
def exc(frame, info=None):
    rec("exception", frame); on_stop(frame)
checksums = {}
def get_checksum(filename, unused):
    return checksums.get(filename)
def path(rel):
    return os.path.join(ROOT, rel)
internal = dict((path(rel), 1) for rel in os.environ.get("BP_INTERNAL", "").split(",") if rel)
h.init(0.0, 2, hooks, get_checksum, noop, line, ret, exc, noop, None, builtins.__import__, None,
       internal)
def brk(rel, line, cond=None, temporary=0, ignore=0, checksum="", enabled=1):
    return h.set_break(path(rel) if not os.path.isabs(rel) else rel, checksum, line, enabled,
                       temporary, cond, ignore)
def run_main(rel="main.py"):
    sys.path.insert(0, ROOT)
    filename = path(rel)
    with open(filename) as f:
        code = compile(f.read(), filename, "exec")
    h.start_trace()
    h.continue_run()
    try:
        exec(code, {"__name__": "__main__", "__file__": filename})
    finally:
        h.stop_trace()
def report(**extra):
    extra["stops"] = stops
    print(json.dumps(extra))
'''

MAIN = """\
def f(n):
    total = 0
    for i in range(n):
        total += i
    return total

class Shape(object):
    sides = 4
    def area(self):
        def square(v):
            return v * v
        return square(self.sides)

f(3)
Shape().area()
"""


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class BreakpointTest(FolderMixin, ChildMixin, unittest.TestCase):

    def setUp(self):
        FolderMixin.setUp(self)
        self.write("main.py", MAIN)

    def session(self, body, internal=()):
        result = run_child(BP_SERVER + textwrap.dedent(body),
                           extra_env={"BP_ROOT": self.root, "PYTHONDONTWRITEBYTECODE": "1",
                                      "BP_INTERNAL": ",".join(internal)})
        self.assertChildOk(result)
        return json.loads(result.out.strip().splitlines()[-1])

    def test_main_script_class_body_and_nested_function(self):
        out = self.session('''
            brk("main.py", 4)
            brk("main.py", 8)
            brk("main.py", 11)
            run_main()
            report()
        ''')
        # The class body runs when the class statement does, before f(3).
        self.assertEqual(out["stops"], ["l:main.py:8:Shape"] + ["l:main.py:4:f"] * 3
                         + ["l:main.py:11:square"])

    def test_modules_imported_before_and_after_set_break(self):
        self.write("Early.py", "def e(x):\n    y = x + 1\n    return y\n")
        self.write("Proj/Late/__init__.py", "def g(x):\n    z = x * 2\n    return z\n")
        self.write("Proj/__init__.py", "")
        self.write("main.py", "import Early\nimport Proj.Late\nEarly.e(1)\nProj.Late.g(2)\n")
        out = self.session('''
            sys.path.insert(0, ROOT)
            import Early
            brk("Early.py", 2)
            brk("Proj/Late/__init__.py", 2)
            brk("proj/late/__init__.py", 3)   # another file on a case-sensitive system
            run_main()
            report()
        ''')
        self.assertEqual(out["stops"], ["l:Early.py:2:e", "l:Proj/Late/__init__.py:2:g"])

    def test_importlib_and_from_import(self):
        self.write("pkg/__init__.py", "")
        self.write("pkg/a.py", "def fa():\n    return 1\n")
        self.write("pkg/b.py", "def fb():\n    return 2\n")
        self.write("main.py", "import importlib\nfrom pkg.a import fa\n"
                              "b = importlib.import_module('pkg.b')\nfa()\nb.fb()\n")
        out = self.session('''
            brk("pkg/a.py", 2)
            brk("pkg/b.py", 2)
            run_main()
            report(imports=sorted(os.path.relpath(p, ROOT) for p in h.get_new_imports()
                                  if p.startswith(ROOT)))
        ''')
        self.assertEqual(out["stops"], ["l:pkg/a.py:2:fa", "l:pkg/b.py:2:fb"])
        self.assertEqual(out["imports"], ["main.py", "pkg/__init__.py", "pkg/a.py", "pkg/b.py"])
        # Nothing is listed twice, and the list was handed over.
        out = self.session('''
            run_main()
            first = h.get_new_imports()
            report(second=h.get_new_imports(), first_count=len(first))
        ''')
        self.assertEqual(out["second"], [])
        self.assertGreater(out["first_count"], 0)

    def test_the_debuggers_own_modules_are_never_reported_or_stopped_in(self):
        self.write("own.py", "def helper(x):\n    y = x + 1\n    return y\n")
        self.write("user.py", "def work(x):\n    return x * 2\n")
        self.write("main.py", "import own\nimport user\nown.helper(1)\nuser.work(2)\n")
        out = self.session('''
            seen = []
            h.set_import_cb(lambda m: seen.append(getattr(m, "__name__", "?")))
            brk("own.py", 2)
            brk("user.py", 2)
            run_main()
            report(seen=[n for n in seen if n in ("own", "user")],
                   imports=sorted(os.path.relpath(p, ROOT) for p in h.get_new_imports()
                                  if p.startswith(ROOT)))
        ''', internal=["own.py"])
        self.assertEqual(out["stops"], ["l:user.py:2:work"])
        self.assertEqual(out["seen"], ["user"])
        self.assertEqual(out["imports"], ["main.py", "user.py"])

    def test_symlink_and_relative_path_with_dotdot(self):
        os.symlink(self.root, os.path.join(self.root, "link"))
        self.write("sub/keep.txt", "")
        out = self.session('''
            brk(os.path.join(ROOT, "link", "main.py"), 4, temporary=1)
            os.chdir(os.path.join(ROOT, "sub"))
            h.set_break(os.path.join("..", "main.py"), "", 11, 1, 0, None, 0)
            run_main()
            report()
        ''')
        self.assertEqual(out["stops"], ["l:main.py:4:f", "l:main.py:11:square"])

    def test_conditions_true_false_and_raising(self):
        out = self.session('''
            brk("main.py", 4, cond="i == 1")
            brk("main.py", 2, cond="n == 99")
            brk("main.py", 5, cond="undefined_name > 1")
            def program_state():
                try:
                    raise KeyError("mine")
                except KeyError:
                    run_main()
                    return repr(sys.exc_info()[1])
            state = program_state()
            report(state=state, changed=h.get_changed_bps_lists())
        ''')
        self.assertEqual(out["stops"], ["l:main.py:4:f", "l:main.py:5:f"])
        self.assertIn("mine", out["state"])
        deleted, changed = out["changed"]
        self.assertEqual(deleted, [])
        by_line = dict((c[1], c) for c in changed)
        self.assertEqual(by_line[4][7], 3)   # three hits, one qualified
        self.assertEqual(by_line[2][7], 1)   # hit, condition false
        self.assertEqual(by_line[5][7], 1)   # raising condition: a stop

    def test_a_condition_that_clears_its_own_breakpoint(self):
        # The breakpoint is gone when its condition returns: it is neither
        # counted nor reported, however it would have changed.
        out = self.session('''
            def clear_line(n):
                h.clear_breaks(path("main.py"), n)
                return True
            builtins.clear_line = clear_line
            brk("main.py", 4, cond="clear_line(4)", temporary=1)
            brk("main.py", 2, cond="clear_line(2)", ignore=1)
            run_main()
            report(changed=h.get_changed_bps_lists(), left=h.get_file_breaks(path("main.py")))
        ''')
        self.assertEqual(out["stops"], [])
        self.assertEqual(out["changed"], [[], []])
        self.assertEqual(out["left"], [])

    def test_ignore_counts_and_temporary_breakpoints(self):
        out = self.session('''
            ignored = brk("main.py", 4, ignore=2)
            temp = brk("main.py", 2, temporary=1)
            run_main()
            first = h.get_changed_bps_lists()
            second = h.get_changed_bps_lists()
            report(first=first, second=second, ids=[ignored, temp],
                   left=h.get_breaks(path("main.py"), 2), four=h.get_breaks(path("main.py"), 4))
        ''')
        self.assertEqual(out["stops"], ["l:main.py:2:f", "l:main.py:4:f"])
        ignored, temp = out["ids"]
        deleted, changed = out["first"]
        self.assertEqual(deleted, [temp])
        self.assertEqual(changed, [[os.path.join(self.root, "main.py"), 4, ignored, 1, 0, None, 0, 3]])
        self.assertEqual(out["second"], [[], []])
        self.assertEqual(out["left"], [])
        self.assertEqual(out["four"], [[ignored, 1, 0, None, 0, 3]])

    def test_hit_counts_do_not_depend_on_how_a_stop_came_about(self):
        self.write("main.py", "def add(a, b):\n"
                              "    return a + b\n"
                              "def main():\n"
                              "    x = add(1, 2)\n"
                              "    y = add(x, 10)\n"
                              "    return y\n"
                              "main()\n")
        out = self.session('''
            plan = []
            def on_stop(frame):
                getattr(h, plan.pop(0) if plan else "continue_run")()
            brk("main.py", 2)
            brk("main.py", 5)
            runs = []
            for commands in ([], ["step_into"], ["step_over"], ["step_over", "step_over"]):
                del stops[:]
                plan[:] = commands
                run_main()
                runs.append([stops[:], sorted((c[1], c[7]) for c in h.get_changed_bps_lists()[1])])
                h.clear_all_breaks()
                brk("main.py", 2)
                brk("main.py", 5)
            report(runs=runs)
        ''')
        runs = out["runs"]
        # Every run passes line 2 twice and line 5 once, however it stepped.
        for stops, counts in runs:
            self.assertEqual(counts, [[2, 2], [5, 1]], stops)
        self.assertEqual(runs[3][0][:4], ["l:main.py:2:add", "r:main.py:2:add", "l:main.py:5:main",
                                          "l:main.py:2:add"])

    def test_table_functions(self):
        out = self.session('''
            a = brk("main.py", 4)
            b = brk("main.py", 4, cond="i > 0")
            c = brk("other.py", 4)
            h.enable_breaks(path("main.py"), 4, 0)
            h.ignore_breaks(path("main.py"), 4, 5)
            h.set_breaks_cond(path("main.py"), 4, "True")
            at4 = h.get_breaks(path("main.py"), 4)
            upper = h.get_breaks(path("MAIN.py"), 4)
            h.clear_breaks(path("main.py"), 4)
            other = h.get_file_breaks(path("other.py"))
            mine = h.get_file_breaks(path("main.py"))
            h.clear_all_breaks()
            d = brk("main.py", 4)
            report(ids=[a, b, c, d], at4=at4, upper=upper, other=other, mine=mine,
                   after=h.get_file_breaks(path("other.py")))
        ''')
        a, b, c, d = out["ids"]
        self.assertEqual([a, b, c, d], [1, 2, 3, 4])   # clearing does not restart ids
        self.assertEqual(out["at4"], [[b, 0, 0, "True", 5, 0], [a, 0, 0, "True", 5, 0]])
        self.assertEqual(out["upper"], [])
        self.assertEqual(out["other"], [[4, c, 1, 0, None, 0, 0]])
        self.assertEqual(out["mine"], [])
        self.assertEqual(out["after"], [])

    def test_checksum_matches_a_file_under_another_name(self):
        out = self.session('''
            checksums[path("main.py")] = "abc123"
            brk("/elsewhere/copy_of_main.py", 4, checksum="abc123", temporary=1)
            brk("/elsewhere/unrelated.py", 2, checksum="zzz")
            brk("/elsewhere/empty.py", 11, checksum="")
            run_main()
            h.enable_checksums(0)
            brk("/elsewhere/second_copy.py", 5, checksum="abc123")
            run_main()
            report()
        ''')
        self.assertEqual(out["stops"], ["l:main.py:4:f"])

    def test_breakpoint_set_while_another_thread_runs(self):
        self.write("main.py", """\
            import threading, time
            started = threading.Event()
            go = threading.Event()
            def worker():
                started.set()
                while not go.is_set():
                    time.sleep(0.01)
                x = 1
                y = 2
                return x + y
            t = threading.Thread(target=worker, name="worker")
            t.start()
            started.wait()
            import setter
            setter.set_it()
            go.set()
            t.join()
        """)
        self.write("setter.py", "def set_it():\n    pass\n")
        out = self.session('''
            sys.path.insert(0, ROOT)
            import setter
            def set_it():
                brk("main.py", 9)
            setter.set_it = set_it
            run_main()
            report()
        ''')
        self.assertEqual(out["stops"], ["l:main.py:9:worker"])

    def test_breakpoints_edited_by_an_untraced_thread_while_files_resolve(self):
        # The program imports and first-calls many modules; every resolution
        # asks os.stat and a checksum callback that lets the other thread run,
        # while that thread, never traced, sets and clears breakpoints on
        # lines that never run.
        count = 60
        for i in range(count):
            self.write("m%d.py" % i, "def f():\n    x = %d\n    return x\n" % i)
        self.write("main.py", "import importlib\n"
                   "total = 0\n"
                   "for i in range(%d):\n"
                   "    total += importlib.import_module('m%%d' %% i).f()\n" % count)
        out = self.session('''
            import time
            def get_checksum(filename, unused):
                time.sleep(0)
                with open(filename if os.path.exists(filename) else __file__) as f:
                    f.read(16)
                return None
            h.init(0.0, 2, hooks, get_checksum, noop, line, ret, exc, noop, None,
                   builtins.__import__, None, {})
            done = []
            edits = [0]
            def server():
                k = 0
                while not done:
                    k += 1
                    for j in range(12):
                        brk("ghost%d_%d.py" % (k, j), 2, checksum="c%d" % j)
                        brk("m%d.py" % (j * 5), 9, checksum="c")
                    time.sleep(0)
                    for j in range(12):
                        h.clear_breaks(path("ghost%d_%d.py" % (k, j)), 2)
                        h.clear_breaks(path("m%d.py" % (j * 5)), 9)
                    edits[0] += 48
            t = threading.Thread(target=server)
            t.start()
            brk("m7.py", 2)
            try:
                run_main()
            finally:
                done.append(1)
                t.join()
            report(edits=edits[0])
        ''')
        self.assertEqual(out["stops"], ["l:m7.py:2:f"])
        self.assertTrue(out["edits"] > 0)

    @unittest.skipIf(sys.version_info < (3, 3), "gc.callbacks is needed")
    def test_breakpoints_listed_while_an_untraced_thread_edits_them(self):
        # Making the listed tuples can run the collector, and with it Python
        # code that lets the editing thread run in the middle of a listing.
        out = self.session('''
            import gc
            # Every collection in the middle of a listing waits for the
            # editing thread to replace every breakpoint of the file.
            listing = []
            request, served = threading.Event(), threading.Event()
            def edit_now(phase, info):
                if phase == "start" and listing and threading.current_thread() is main:
                    request.set()
                    served.wait(5)
                    served.clear()
            main = threading.current_thread()
            done = []
            def editor():
                while not done:
                    if not request.wait(0.01):
                        continue
                    request.clear()
                    h.clear_breaks(path("edited.py"), 5)
                    h.clear_breaks(path("edited.py"), 6)
                    for j in range(30):
                        brk("edited.py", 5 + j % 2)
                    served.set()
            for j in range(30):
                brk("edited.py", 5 + j % 2)
            t = threading.Thread(target=editor)
            t.start()
            gc.set_threshold(1, 1, 1)
            gc.callbacks.append(edit_now)
            # Lists are kept, so their tuples are new objects, not reused.
            held = []
            try:
                listing.append(1)
                for _ in range(100):
                    held.append(h.get_file_breaks(path("edited.py")))
                    held.append(h.get_breaks(path("edited.py"), 5))
            finally:
                del listing[:]
                gc.callbacks.remove(edit_now)
                done.append(1)
                t.join()
            report(listed=len(held))
        ''')
        self.assertEqual(out["listed"], 200)

    def test_relative_file_names_resolved_by_two_threads_at_once(self):
        # os.getcwd, asked for the first name, waits until the other thread
        # has resolved the second.
        out = self.session('''
            real_getcwd = os.getcwd
            a_in, b_done = threading.Event(), threading.Event()
            def getcwd():
                if threading.current_thread().name == "a" and not b_done.is_set():
                    a_in.set()
                    b_done.wait(5)
                return real_getcwd()
            def frame_of(name):
                namespace = {}
                exec(compile("import sys\\nframe = sys._getframe()\\n", name, "exec"),
                     namespace)
                return namespace["frame"]
            frames = {"a": frame_of("rel_a.py"), "b": frame_of("rel_b.py")}
            files = {}
            def resolve():
                me = threading.current_thread().name
                if me == "b":
                    a_in.wait(5)
                files[me] = os.path.relpath(h.get_frame_file(frames[me]), real_getcwd())
                if me == "b":
                    b_done.set()
            os.getcwd = getcwd
            threads = [threading.Thread(target=resolve, name=n) for n in "ab"]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            os.getcwd = real_getcwd
            report(files=files)
        ''')
        self.assertEqual(out["files"], {"a": "rel_a.py", "b": "rel_b.py"})

    def test_clearing_every_breakpoint_leaves_no_f_trace(self):
        self.write("main.py", """\
            import sys
            def busy(n):
                total = 0
                for i in range(n):
                    total += i
                frames = []
                f = sys._getframe()
                while f is not None:
                    frames.append(f.f_trace is not None)
                    f = f.f_back
                return frames
            import controller
            controller.before()
            result = busy(3)
            controller.after(result)
        """)
        self.write("controller.py", "def before():\n    pass\ndef after(r):\n    pass\n")
        out = self.session('''
            sys.path.insert(0, ROOT)
            import controller
            seen = {}
            def before():
                brk("main.py", 5, ignore=1000)
            def after(result):
                seen["with"] = result
                h.clear_all_breaks()
                seen["without"] = busy_again()
            controller.before = before
            controller.after = after
            def busy_again():
                frames = []
                f = sys._getframe()
                while f is not None:
                    frames.append(f.f_trace is not None)
                    f = f.f_back
                return frames
            run_main()
            report(**seen)
        ''')
        self.assertEqual(out["stops"], [])
        self.assertTrue(out["with"][0])        # busy() could stop: traced
        self.assertFalse(any(out["without"]))  # nothing can stop: no frame traced


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ImportHookTest(ChildMixin, unittest.TestCase):

    def test_hook_passes_imports_and_their_errors_through(self):
        # The bad-input sweep compares the hook's outcomes with the builtin's;
        # here the import callback and tracing are on.
        result = run_child(BP_SERVER.replace('os.environ["BP_ROOT"]', '"/"') + r'''
seen = []
h.start_trace()
h.continue_run()
h.set_import_cb(lambda m: seen.append(m.__name__))
errors = 0
for name in ("no_such_module_xyz", "os.no_such_submodule"):
    try:
        __import__(name)
    except ImportError:
        errors += 1
import json as j1
import json as j2
from os import path as p
m = __import__("os.path", globals(), locals(), ["join"], 0)
h.stop_trace()
h.set_import_cb(None)
import string
print(json.dumps({"errors": errors, "seen": seen, "same": j1 is j2,
                  "hook": builtins.__import__ is h.__import__}))
''')
        self.assertChildOk(result)
        out = json.loads(result.out.strip().splitlines()[-1])
        self.assertEqual(out["errors"], 2)
        # With a fromlist the import gives the submodule itself.
        self.assertEqual(out["seen"], ["json", "json", "os", "posixpath"])
        self.assertTrue(out["same"])
        self.assertTrue(out["hook"])

    def test_register_module_and_internal_frames(self):
        result = run_child(BP_SERVER.replace('os.environ["BP_ROOT"]', '"/"') + r'''
import os.path
name = h.register_module(os.path)
print(name == os.path.abspath(os.path.__file__.replace(".pyc", ".py")))
me = sys._getframe()
print("%d %s" % (h.is_internal_frame(me), h.get_frame_file(me)))
''')
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["True", "0 <string>"])


if __name__ == "__main__":
    unittest.main()
