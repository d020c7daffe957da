"""An unrelated file for the bdb baseline: it is never imported or run.

run_bench.py sets a bdb breakpoint on the body of never_called(), so bdb has
a breakpoint somewhere (as any real session with breakpoints in other files
has) and keeps its trace function installed while the workload runs.
"""


def never_called():
    return 42
