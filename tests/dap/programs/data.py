# Nested containers and an object in a caller's frame, printed after the
# stop so that changes made by the debugger show.
import sys


class Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y


def inner(depth):
    local_in_inner = depth * 10
    return local_in_inner  # @inner-return


def outer():
    big = list(range(100))
    nested = {"a": [1, [2, 3]], "b": {"c": (4, 5)}, 7: "seven"}
    pt = Point(3, 4)
    outer_val = 42
    r = inner(2)
    sys.stdout.write("outer_val=%r b=%r pt.x=%r big1=%r r=%r\n" % (
        outer_val, nested["b"], pt.x, big[1], r))


outer()
