"""Run the end-to-end tests against one built hooktracer_x64 module.

    <python> run_e2e.py --module-dir <directory holding hooktracer_x64.so>

The interpreter running this script is the one under test.  The module
directory goes first on sys.path and is passed to child interpreters in
HOOKTRACER_MODULE_DIR.  Exit status: 0 when every test passed, 1 otherwise.
"""
from __future__ import print_function

import os
import sys
import threading
import time
import traceback
import unittest

try:
    import faulthandler
except ImportError:  # Python 2
    faulthandler = None

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_FILE = "hooktracer_x64.so"
ENV_VAR = "HOOKTRACER_MODULE_DIR"
# No single test comes near this, even under the sanitizers; one that does has
# hung.  It stays well inside the time-out the test driver gives the whole run,
# so that the run ends here, with every thread's stack printed, and not
# silently at the driver's limit.
TEST_LIMIT = int(os.environ.get("HOOKTRACER_E2E_TEST_LIMIT", "300"))
# Tests slower than this are named with their time, to show where a run that
# nears its limit spends it.
SLOW_TEST = 20


def parse_args(argv):
    usage = "usage: %s --module-dir DIR" % os.path.basename(argv[0])
    module_dir = None
    args = list(argv[1:])
    while args:
        arg = args.pop(0)
        if arg == "--module-dir" and args:
            module_dir = args.pop(0)
        elif arg.startswith("--module-dir="):
            module_dir = arg.split("=", 1)[1]
        elif arg in ("-h", "--help"):
            print(usage)
            sys.exit(0)
        else:
            print("unexpected argument %r\n%s" % (arg, usage), file=sys.stderr)
            sys.exit(1)
    if not module_dir:
        print(usage, file=sys.stderr)
        sys.exit(1)
    return os.path.abspath(module_dir)


def put_first_on_path(directory):
    while directory in sys.path:
        sys.path.remove(directory)
    sys.path.insert(0, directory)


def _dump_and_exit():
    # Python 2 has no faulthandler: a timer thread prints what it can see.
    # That needs the interpreter lock, so a native hang that holds it goes
    # unreported; the driver's own time-out still ends the run.
    out = sys.__stderr__
    out.write("\n*** test still running after %d s: every thread's stack\n" % TEST_LIMIT)
    for ident, frame in sys._current_frames().items():
        out.write("--- thread %d\n%s" % (ident, "".join(traceback.format_stack(frame))))
    out.flush()
    os._exit(1)


class WatchedResult(unittest.TextTestResult):
    """Ends the run with every thread's stack when one test hangs."""

    _timer = None
    _started = 0.0

    def startTest(self, test):
        unittest.TextTestResult.startTest(self, test)
        self.stream.flush()
        self._started = time.time()
        if faulthandler is not None:
            faulthandler.dump_traceback_later(TEST_LIMIT, exit=True, file=sys.__stderr__)
        else:
            self._timer = threading.Timer(TEST_LIMIT, _dump_and_exit)
            self._timer.daemon = True
            self._timer.start()

    def stopTest(self, test):
        if faulthandler is not None:
            faulthandler.cancel_dump_traceback_later()
        elif self._timer is not None:
            self._timer.cancel()
            self._timer = None
        took = time.time() - self._started
        if took > SLOW_TEST:
            self.stream.write("    (%s took %.0f s)\n" % (test.id(), took))
        unittest.TextTestResult.stopTest(self, test)


def main(argv):
    module_dir = parse_args(argv)
    if not os.path.isfile(os.path.join(module_dir, MODULE_FILE)):
        print("%s not found in %s" % (MODULE_FILE, module_dir), file=sys.stderr)
        return 1
    os.environ[ENV_VAR] = module_dir

    print("interpreter: %s %s" % (sys.executable, sys.version.split()[0]))
    print("module dir:  %s" % module_dir)
    sys.stdout.flush()

    # Keep the source tree free of compiled files.
    sys.dont_write_bytecode = True
    loader = unittest.TestLoader()
    suite = loader.discover(start_dir=HERE, pattern="test_*.py", top_level_dir=HERE)
    # Discovery puts the test directory in front; the module must win.
    put_first_on_path(module_dir)

    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2,
                                     resultclass=WatchedResult).run(suite)
    if result.testsRun == 0:
        print("no tests were run", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
