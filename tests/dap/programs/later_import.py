# Imports a module only after the first breakpoint, so that a breakpoint
# set in it is unverified until then.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def before():
    return 1

# @blank-before-call
before()  # @call-before
import later_mod  # noqa: E402
sys.stdout.write("tripled %d\n" % later_mod.triple(4))
