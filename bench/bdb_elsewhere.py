"""An unrelated file for the bdb baseline: it is never imported or run.

run_bench.py sets a bdb breakpoint on the body of never_called(), so bdb has
a breakpoint somewhere (as any real session with breakpoints in other files
has) and keeps its trace function installed while the workload runs.  The
"module bp-else" runs give hooktracer_x64 one breakpoint here too, on line 1.
"""


def never_called():
    return 42
