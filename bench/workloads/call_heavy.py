"""Call-heavy workload: many small Python function calls.

Recursion (fib), tiny helper functions, methods and closures: almost all of
the time goes to creating and leaving frames, which is where a tracer pays a
'call' and a 'return' event for every one of them.  SCALE (set by the bench
child) shrinks the work, roughly in proportion.
"""
import math

SCALE = 1.0


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def add(a, b):
    return a + b


def square(x):
    return x * x


class Counter(object):
    def __init__(self):
        self.value = 0

    def bump(self, by):
        self.value += by
        return self.value


def make_scaler(k):
    def scale(x):
        return x * k
    return scale


def ackermann(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ackermann(m - 1, 1)
    return ackermann(m - 1, ackermann(m, n - 1))


def run():
    # fib(n) makes about 1.618**n calls.
    total = fib(27 + int(round(math.log(SCALE, 1.618))))
    counter = Counter()
    scale = make_scaler(3)
    for i in range(int(900000 * SCALE)):
        total = add(total, square(i % 17))
        counter.bump(scale(i & 7))
    for _ in range(max(1, int(round(20 * SCALE)))):
        total += ackermann(2, 120)
    return total + counter.value
