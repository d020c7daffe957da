"""The stepping benchmark's program: a loop that calls a small function.

bench_child.py sets a breakpoint on FIRST_LINE and then answers every stop
with step_into() or step_over().  Per iteration, step_into stops on the
loop's two lines, in helper() and at its return; step_over stops on the
loop's lines only.
"""

FIRST_LINE = 17


def helper(value):
    return value + 1


def loop(n):
    total = 0
    for _ in range(n):
        total = helper(total)
    return total
