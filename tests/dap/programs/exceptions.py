# A handled exception, the interpreter's control-flow exceptions, and an
# exception that ends the program.


class AppError(Exception):
    pass


def handled():
    try:
        raise ValueError("handled one")  # @raise-handled
    except ValueError:
        pass


def gen2():
    yield 1  # @gen2-yield


def control_flow():
    total = 0
    for v in gen2():
        total += v
    it = iter([])
    try:
        next(it)  # @next-empty
    except StopIteration:
        pass
    g = gen2()
    next(g)
    g.close()
    return total


def fatal():
    raise AppError("fatal %d" % 7)  # @raise-fatal


handled()
control_flow()
fatal()
