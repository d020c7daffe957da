"""Exact stop sequences of the run control commands on small programs."""
from __future__ import print_function

import sys
import unittest

import e2e_support
from session_support import SessionMixin, run_session

PY3 = sys.version_info[0] >= 3


def repeat(command, n):
    return [command] * n


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class SteppingTest(SessionMixin, unittest.TestCase):

    def test_step_into_visits_every_line_call_and_return(self):
        self.assertStops(run_session("nested.py", repeat("step_into", 20)),
                         "l:1:<module> l:5:<module> l:10:<module> l:6:outer "
                         "l:2:inner l:3:inner r:3:inner l:7:outer "
                         "l:2:inner l:3:inner r:3:inner l:8:outer r:8:outer "
                         "l:11:<module> r:11:<module>")

    def test_warnings_as_errors_change_nothing(self):
        # Reading a code object's lines must not warn in the program's name
        # (co_lnotab does from 3.12): under -W error it would raise there.
        session = run_session("nested.py", options=["--break", "2", "--continue-first"],
                              python_options=["-W", "error::DeprecationWarning"])
        self.assertStops(session, "l:2:inner l:2:inner")
        self.assertEqual(session.err, "", session.describe())

    def test_immortal_objects_stay_immortal(self):
        # From 3.12 None, True and small ints carry a fixed count that a
        # plain 64-bit increment would turn mortal.
        if sys.version_info < (3, 12):
            self.skipTest("no immortal objects before 3.12")
        session = run_session("nested.py", repeat("step_into", 20), options=["--refcounts"])
        counts = session.result["refcounts"]
        self.assertEqual(counts["during"], counts["before"], session.describe())
        self.assertEqual(counts["after"], counts["before"], session.describe())

    def test_step_over_skips_callees(self):
        self.assertStops(run_session("nested.py", repeat("step_into", 3) + repeat("step_over", 5)),
                         "l:1:<module> l:5:<module> l:10:<module> l:6:outer "
                         "l:7:outer l:8:outer r:8:outer l:11:<module> r:11:<module>")

    def test_a_step_over_at_a_return_stop_ends_at_the_next_line_run(self):
        # However the return stop was reached, the next line run is in the
        # function the caller calls next, on the same line of the caller.
        for reach in ("step_over", "step_into", "step_out"):
            for over in ("step_over", "step_over_line"):
                session = run_session("returns.py", [reach, over, "step_over"],
                                      options=["--continue-first", "--break", "2"])
                self.assertStops(session, "l:2:one r:2:one l:5:two l:6:two")

    def test_the_return_stop_after_a_step_out_shows_the_line_that_ran_last(self):
        # The for line ran last, though check's last instruction belongs to
        # the raise line.
        session = run_session("returns.py", ["step_into", "step_over", "step_out", "step_over",
                                             "step_over"],
                              options=["--continue-first", "--break", "15"])
        self.assertStops(session, "l:15:main l:9:check l:10:check r:9:check l:16:main r:16:main")

    def test_step_out_stops_at_the_return_then_in_the_caller(self):
        self.assertStops(run_session("nested.py", repeat("step_into", 4) + repeat("step_out", 3)
                                     + ["step_over"]),
                         "l:1:<module> l:5:<module> l:10:<module> l:6:outer l:2:inner "
                         "r:3:inner l:7:outer r:8:outer l:11:<module>")

    def test_step_out_to_frame(self):
        self.assertStops(run_session("nested.py", repeat("step_into", 4)
                                     + ["step_out_to_frame:2", "step_over"]),
                         "l:1:<module> l:5:<module> l:10:<module> l:6:outer l:2:inner "
                         "l:11:<module> r:11:<module>")

    def test_step_over_in_recursion_stops_only_in_its_own_frame(self):
        self.assertStops(run_session("recursion.py", repeat("step_into", 4) + repeat("step_over", 4)),
                         "l:1:<module> l:6:<module> l:2:fact l:4:fact l:2:fact l:4:fact "
                         "r:4:fact r:4:fact r:6:<module>")

    def test_step_into_a_generator_and_back(self):
        self.assertStops(run_session("generators.py", repeat("step_into", 14)),
                         "l:1:<module> l:5:<module> l:11:<module> l:6:consume l:7:consume "
                         "l:2:gen l:3:gen r:3:gen l:8:consume l:7:consume "
                         "l:2:gen l:3:gen r:3:gen l:8:consume l:7:consume")

    def test_step_over_a_generator_loop(self):
        # Python 3.0-3.9 report the loop's StopIteration as an exception
        # event in the stepped frame; from 3.10 an exhausted generator ends
        # the loop without raising it.
        end = "e:7:consume l:9:consume" if PY3 and sys.version_info < (3, 10) else "l:9:consume"
        self.assertStops(run_session("generators.py", repeat("step_into", 4) + repeat("step_over", 9)),
                         "l:1:<module> l:5:<module> l:11:<module> l:6:consume l:7:consume "
                         "l:8:consume l:7:consume l:8:consume l:7:consume %s "
                         "r:9:consume r:11:<module>" % end)

    def test_step_to_frame_at_a_yield_stops_when_the_generator_resumes(self):
        # The consumer's lines between two resumptions do not stop; the
        # generator's real return ends the stepping as step_over does.
        end = "e:7:consume l:9:consume" if PY3 and sys.version_info < (3, 10) else "l:9:consume r:9:consume"
        self.assertStops(run_session("generators.py", repeat("step_into", 6)
                                     + ["step_over", "step_to_frame", "step_over", "step_over",
                                        "step_to_frame", "step_to_frame", "step_over",
                                        "step_over"]),
                         "l:1:<module> l:5:<module> l:11:<module> l:6:consume l:7:consume "
                         "l:2:gen l:3:gen r:3:gen l:2:gen l:3:gen r:3:gen l:2:gen r:2:gen "
                         + end)

    def test_step_to_frame_at_a_yield_stops_when_the_generator_is_dropped(self):
        # Dropping it throws GeneratorExit in at the yield; the exception
        # leaving the frame ends the stepping in the consumer.
        self.assertStops(run_session("gen_close.py", repeat("step_into", 7)
                                     + ["step_to_frame"] + repeat("step_over", 4)),
                         "l:1:<module> l:7:<module> l:13:<module> l:8:consume l:9:consume "
                         "l:2:gen l:3:gen r:3:gen e:3:gen l:5:gen r:5:gen l:11:consume "
                         "r:11:consume")

    def test_step_over_line_range_runs_the_loop(self):
        self.assertStops(run_session("loops.py", repeat("step_into", 3)
                                     + ["step_over", "step_over_line_range:3:4", "step_over",
                                        "step_over"]),
                         "l:1:<module> l:8:<module> l:2:loop l:3:loop l:4:loop l:5:loop "
                         "l:6:loop r:6:loop")

    def test_step_over_line_leaves_the_current_line(self):
        self.assertStops(run_session("loops.py", repeat("step_into", 3) + ["step_over", "step_over"]
                                     + repeat("step_over_line", 5)),
                         "l:1:<module> l:8:<module> l:2:loop l:3:loop l:4:loop l:3:loop "
                         "l:4:loop l:3:loop l:4:loop l:3:loop l:5:loop")

    def test_step_out_of_a_function_that_calls_back(self):
        self.assertStops(run_session("callbacks.py", repeat("step_into", 4)
                                     + ["step_out", "step_over", "step_over"]),
                         "l:1:<module> l:7:<module> l:10:<module> l:2:apply l:3:apply "
                         "r:5:apply l:11:<module> r:11:<module>")

    def test_continue_runs_to_the_end(self):
        session = run_session("nested.py", ["continue_run"])
        self.assertStops(session, "l:1:<module>")
        self.assertEqual(session.out.split(), ["6"])
        self.assertEqual(session.result["gettrace"], "None")

    def test_breakpointhook_stops_in_the_caller_and_steps_on(self):
        self.assertStops(run_session("breakpoints.py", repeat("step_over", 4),
                                     options=["--continue-first"]),
                         "l:5:work l:6:work l:7:work r:7:work l:10:<module>")

    @unittest.skipIf(sys.version_info < (3, 7), "breakpoint() is new in 3.7")
    def test_builtin_breakpoint(self):
        self.assertStops(run_session("builtin_breakpoint.py", ["step_over"],
                                     options=["--continue-first"]),
                         "l:3:work l:4:work")

    def test_stop_requests_a_stop_at_the_next_event(self):
        self.assertStops(run_session("nested.py", ["step_over", "step_over", "stop", "stop"]),
                         "l:1:<module> l:5:<module> l:10:<module> l:6:outer l:2:inner")


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ThreadsTest(SessionMixin, unittest.TestCase):

    def test_thread_started_after_start_trace_is_traced(self):
        session = run_session("threads_traced.py", repeat("step_over", 3),
                              options=["--continue-first"])
        self.assertStops(session, "l:5:work l:6:work l:7:work r:7:work")
        self.assertEqual(set(e[4] for e in session.events), set(["worker"]))

    def test_breakpointhook_traces_a_thread_nobody_announced(self):
        session = run_session("threads_traced.py", repeat("step_over", 3),
                              options=["--continue-first", "--no-thread-hooks"])
        self.assertStops(session, "l:5:work l:6:work l:7:work r:7:work")

    def progress_of_spinner(self, debug_all_threads):
        session = run_session("threads_two.py", ["hold", "hold"],
                              options=["--continue-first", "--debug-all-threads",
                                       str(debug_all_threads), "--hold", "0.3"])
        self.assertStops(session, "l:16:stopper l:16:stopper")
        self.assertEqual([e[4] for e in session.events], ["A", "B"])
        self.assertEqual(len(session.result["held"]), 2)
        return session.result["held"]

    def test_other_threads_wait_while_one_is_stopped_when_all_are_debugged(self):
        # Counted inside the stop, after the mutex is taken: at most the round
        # the spinner was in when its next event blocked it.
        for progress in self.progress_of_spinner(1):
            self.assertLess(progress, 3)

    def test_other_threads_run_on_while_one_is_stopped_otherwise(self):
        for progress in self.progress_of_spinner(0):
            self.assertGreater(progress, 1000)

    def test_request_stop_stops_a_busy_loop_that_makes_no_call(self):
        # The loop runs without events (selective tracing, or lines and
        # calls switched off under sys.monitoring) until the request; an
        # unknown id is refused, and the calling thread's own id is stop().
        session = run_session("busy_request.py", ["done"], options=["--continue-first"])
        self.assertStops(session, "l:9:busy l:19:<module>")
        self.assertEqual(session.out.split(), ["requested", "1", "0"], session.describe())

    def test_stop_trace_leaves_no_trace_anywhere(self):
        session = run_session("stop_trace_check.py", ["stop_trace"],
                              options=["--continue-first"])
        self.assertStops(session, "l:21:<module>")
        self.assertIn("TRACED_FRAMES []", session.out)
        self.assertIn("GETTRACE None None", session.out)


if __name__ == "__main__":
    unittest.main()
