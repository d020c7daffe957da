# Calls, a generator and exceptions to step through.
import sys


def callee(a):
    b = a + 1  # @callee-first
    return b * 2  # @callee-last


def gen():
    yield 1  # @yield-1
    x = 5  # @after-yield-1
    yield x  # @yield-2


def consume():
    out = []
    for v in gen():  # @for
        out.append(v)  # @append
    return out


def risky():
    try:
        raise ValueError("bad")  # @raise
    except ValueError:  # @risky-except
        handled = True  # @risky-handler
    return handled


def thrower():
    raise KeyError("k")  # @thrower-raise


def catcher():
    try:
        thrower()  # @call-thrower
    except KeyError:  # @catcher-except
        return "caught"


def main():
    r = callee(1)  # @call-callee
    s = consume()  # @call-consume
    t = risky()  # @call-risky
    u = catcher()  # @call-catcher
    sys.stdout.write("%r %r %r %r\n" % (r, s, t, u))


main()
