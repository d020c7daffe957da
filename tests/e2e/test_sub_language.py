"""Sub-language hooks, with a small template language made for the tests:
its engine's frames are hidden, its compiled templates are the key frames
that stand for template lines, and breakpoints set in template files stop
there through the hook."""
from __future__ import print_function

import json
import textwrap
import unittest

import e2e_support
from e2e_support import SERVER_PRELUDE, ChildMixin, FolderMixin, run_child

# The template language: each template line is "= expression" (output the
# value) or "! statement" (run it); a template compiles to one Python
# function whose line N is template line N.
ENGINE = '''\
import os

class Template(object):
    def __init__(self, path):
        self.path = path
        with open(path) as f:
            lines = f.read().splitlines()
        body = ["def template(out, **ctx):", "    globals().update(ctx)"]
        for line in lines:
            kind, text = line[:1], line[1:].strip()
            body.append("    out.append(str(%s))" % text if kind == "=" else "    " + text)
        # The function's line numbers follow the template's: line 1 of the
        # template is line 3 of this code, so the code starts two lines up.
        source = "\\n" * 0 + "\\n".join(body) + "\\n"
        namespace = {}
        exec(compile(source, "<template %s>" % path, "exec"), namespace)
        self.function = namespace["template"]
        self.code = self.function.__code__

def render(template, **ctx):
    out = []
    template.function(out, **ctx)
    return "".join(out)
'''

HOOK = r'''
class TemplateHook(object):
    """What the debug server knows about the template language."""
    def __init__(self, engine, templates, step_into_templates=False):
        self.engine = engine
        self.templates = templates
        self.step_into_templates = step_into_templates
        self.asked = []
    def _GetMarkerFrames(self):
        return [self.engine.render.__code__]
    def _GetModulePaths(self):
        return [(os.path.dirname(os.path.abspath(self.engine.__file__)), 1)]
    def _GetSubLanguageFrames(self):
        return [t.code for t in self.templates]
    def _StopHere(self, frame, kind, stop_kind):
        # Template lines are the places to stop: when a breakpoint is being
        # tested (stop_kind 1), or when stepping into templates is on.
        self.asked.append((kind, stop_kind))
        if kind != 1:
            return False
        return stop_kind == 1 or (self.step_into_templates and stop_kind == 0)
    def _TranslateFrame(self, frame, flag):
        for t in self.templates:
            if t.code is frame.f_code:
                return (t.path, frame.f_lineno - 2)
        return ("?", -1)
    def _Eval(self, expr, frame):
        return eval(expr, frame.f_globals, frame.f_locals)
    def _GetStepOutFrame(self, frame):
        while frame is not None and frame.f_code is not self.engine.render.__code__:
            frame = frame.f_back
        return frame.f_back if frame is not None else None
'''

SERVER = SERVER_PRELUDE + r'''
ROOT = os.environ["SL_ROOT"]
sys.path.insert(0, ROOT)
stops = []
commands = []
def where(frame):
    hook = h.sub_language_get_active_hook(h.get_current_tstate_id())
    code = frame.f_code
    if hook and code in [t.code for t in hook.templates]:
        path, line = hook._TranslateFrame(frame, 0)
        return "%s:%d" % (os.path.basename(path), line)
    return "%s:%d:%s" % (os.path.basename(code.co_filename), frame.f_lineno, code.co_name)
def category(frame):
    return h.sub_language_get_frame_category(h.get_current_tstate_id(), frame)
def on_stop(kind, frame, info=None):
    stops.append([kind, where(frame), category(frame)])
    getattr(h, commands.pop(0) if commands else "continue_run")()
def line(frame):
    on_stop("line", frame)
def ret(frame, value):
    on_stop("return", frame)
def exc(frame, info=None):
    on_stop("exception", frame, info)
h.init(0.0, 2, noop, noop, noop, line, ret, exc, noop, None, builtins.__import__, None, {})
import engine
''' + HOOK


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class SubLanguageTest(FolderMixin, ChildMixin, unittest.TestCase):

    def setUp(self):
        FolderMixin.setUp(self)
        self.write("engine/__init__.py", ENGINE)
        self.write("page.tmpl", "= 'hello ' + name\n! total = 1 + 1\n= total * 10\n")
        self.write("user.py", "import engine\n"
                              "def show(t):\n"
                              "    text = engine.render(t, name='you')\n"
                              "    return text\n")

    def session(self, body, **env):
        env.update({"SL_ROOT": self.root, "PYTHONDONTWRITEBYTECODE": "1"})
        result = run_child(SERVER + textwrap.dedent(body), extra_env=env)
        self.assertChildOk(result)
        return json.loads(result.out.strip().splitlines()[-1])

    def test_breakpoint_in_a_template_file_stops_in_its_key_frame(self):
        out = self.session('''
            import user
            page = engine.Template(os.path.join(ROOT, "page.tmpl"))
            hook = TemplateHook(engine, [page])
            h.register_sub_language_hook(hook)
            h.set_break(page.path, "", 2, 1, 0, None, 0)
            h.set_break(page.path, "", 3, 1, 0, "total == 99", 0)
            h.start_trace()
            h.continue_run()
            text = user.show(page)
            h.stop_trace()
            print(json.dumps({"stops": stops, "text": text,
                              "active": h.sub_language_get_active_hook(h.get_current_tstate_id()) is None}))
        ''')
        self.assertEqual(out["text"], "hello you20")
        self.assertEqual(out["stops"], [["line", "page.tmpl:2", 1]])
        self.assertTrue(out["active"])

    def test_stepping_hides_the_engine_and_stops_where_the_hook_says(self):
        out = self.session('''
            import user
            page = engine.Template(os.path.join(ROOT, "page.tmpl"))
            hook = TemplateHook(engine, [page], step_into_templates=True)
            h.register_sub_language_hook(hook)
            commands.extend(["step_into"] * 6)
            h.start_trace()
            h.step_into()
            text = user.show(page)
            h.stop_trace()
            print(json.dumps({"stops": [s for s in stops if "page" in s[1] or "user" in s[1]]}))
        ''')
        stops = out["stops"]
        # No stop in the engine's own code; template lines stop as key frames.
        self.assertEqual(stops[0], ["line", "user.py:3:show", -1])
        self.assertIn(["line", "page.tmpl:1", 1], stops)
        self.assertIn(["line", "page.tmpl:3", 1], stops)
        self.assertFalse([s for s in stops if "__init__" in s[1]])

    def test_exception_in_a_template_is_reported_through_the_hook(self):
        self.write("bad.tmpl", "= 'ok'\n= 1 / 0\n")
        out = self.session('''
            import user
            bad = engine.Template(os.path.join(ROOT, "bad.tmpl"))
            hook = TemplateHook(engine, [bad], step_into_templates=False)
            def _StopHere(frame, kind, stop_kind):
                return kind == -1
            hook._StopHere = _StopHere
            h.register_sub_language_hook(hook)
            h.set_exception_mode(1)
            h.start_trace()
            h.continue_run()
            try:
                user.show(bad)
            except ZeroDivisionError:
                pass
            h.stop_trace()
            print(json.dumps({"stops": stops}))
        ''')
        self.assertEqual(out["stops"][0], ["exception", "bad.tmpl:2", 1])

    def test_broken_hooks_do_not_reach_the_program(self):
        out = self.session('''
            import user
            page = engine.Template(os.path.join(ROOT, "page.tmpl"))
            class Raising(object):
                def __getattr__(self, name):
                    raise ValueError(name)
            class Empty(object):
                def _GetMarkerFrames(self):
                    return []
            class Wrong(object):
                def _GetMarkerFrames(self):
                    return [engine.render.__code__]
                def _GetModulePaths(self):
                    return [(42, "x")]
                def _GetSubLanguageFrames(self):
                    return [page.code]
                _StopHere = _TranslateFrame = None
            for hook in (Raising(), Empty(), Wrong(), object()):
                h.register_sub_language_hook(hook)
            h.set_break(page.path, "", 2, 1, 0, None, 0)
            h.start_trace()
            h.step_into()
            results = []
            for i in range(3):
                try:
                    raise KeyError("mine")
                except KeyError:
                    results.append(user.show(page))
                    results.append(repr(sys.exc_info()[1]))
            h.stop_trace()
            print(json.dumps({"results": results}))
        ''')
        self.assertEqual(out["results"][0], "hello you20")
        self.assertIn("mine", out["results"][1])

    def test_two_threads_load_hooks_whose_methods_do_file_io(self):
        # Each answer reads a file, so the interpreter lock changes hands in
        # the middle of loading while the other thread makes call events.
        # The hooks become ready one after the other while both threads run;
        # the interpreter's allocator is off so that the sanitizer sees lists.
        out = self.session('''
            import threading
            import user
            page = engine.Template(os.path.join(ROOT, "page.tmpl"))
            class SlowHook(TemplateHook):
                asks = 0
                def read(self):
                    with open(page.path) as f:
                        f.read()
                def _GetMarkerFrames(self):
                    self.read()
                    return TemplateHook._GetMarkerFrames(self)
                def _GetSubLanguageFrames(self):
                    self.asks += 1
                    self.read()
                    if self.asks <= self.ready_after:
                        return []
                    return TemplateHook._GetSubLanguageFrames(self)
            hooks = [SlowHook(engine, [page]) for i in range(3)]
            for i, hook in enumerate(hooks):
                hook.ready_after = 40 * (i + 1)
            for hook in hooks:
                h.register_sub_language_hook(hook)
            h.set_debug_all_threads(1)
            threading.settrace(h.bootstrap_new_thread)
            h.start_trace()
            h.continue_run()
            texts = []
            # A thread that waits for the file reads of a loading thread
            # lets the other run many calls meanwhile: the workers go on
            # until the last hook is loaded, however the lock was shared.
            import time
            deadline = time.time() + 60
            def work():
                n = 0
                while n < 300 or (hooks[-1].asks <= hooks[-1].ready_after and
                                  time.time() < deadline):
                    texts.append(user.show(page))
                    n += 1
            threads = [threading.Thread(target=work) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            asks = [hook.asks for hook in hooks]
            user.show(page)
            again = [hook.asks for hook in hooks]
            h.stop_trace()
            threading.settrace(None)
            print(json.dumps({"texts": sorted(set(texts)), "count": len(texts),
                              "asks": asks, "again": again}))
        ''', PYTHONMALLOC="malloc")
        self.assertEqual(out["texts"], ["hello you20"])
        self.assertGreaterEqual(out["count"], 600)
        # Each hook was asked until it answered, and never again.
        self.assertEqual(out["asks"], [41, 81, 121])
        self.assertEqual(out["again"], out["asks"])

    def test_hidden_answer_dies_with_its_code_object(self):
        # Engine code is compiled, hidden and collected; user code compiled
        # next reuses its addresses and must not be taken for engine code.
        self.write("probe.tmpl", "! run()\n")
        out = self.session('''
            import gc
            probe = engine.Template(os.path.join(ROOT, "probe.tmpl"))
            h.register_sub_language_hook(TemplateHook(engine, [probe]))
            h.start_trace()
            h.continue_run()
            SOURCE = "def f():\\n    return category(sys._getframe())\\n"
            def categories(path):
                seen = []
                def run():
                    for i in range(200):
                        ns = {"category": category, "sys": sys}
                        exec(compile(SOURCE, path, "exec"), ns)
                        seen.append(ns["f"]())
                engine.render(probe, run=run)
                return seen
            def tick():
                pass
            hidden = categories(engine.__file__)
            gc.collect()
            for i in range(12000):
                tick()
            shown = categories(os.path.join(ROOT, "user.py"))
            h.stop_trace()
            print(json.dumps({"hidden": sorted(set(hidden)), "shown": shown.count(0)}))
        ''')
        self.assertEqual(out["hidden"], [0])
        self.assertEqual(out["shown"], 0)

    def test_queries_without_hooks(self):
        out = self.session('''
            me = h.get_current_tstate_id()
            answers = [h.sub_language_get_active_hook(me) is None,
                       h.sub_language_get_active_hook(12345) is None,
                       h.sub_language_get_frame_category(me, sys._getframe()),
                       h.sub_language_get_frame_category(0, sys._getframe())]
            print(json.dumps({"answers": answers}))
        ''')
        self.assertEqual(out["answers"], [True, True, -1, -1])


if __name__ == "__main__":
    unittest.main()
