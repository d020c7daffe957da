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
    yield 1


def gen3():
    try:
        yield 1  # @gen3-yield
    finally:
        pass


def control_flow():
    total = 0
    for v in gen2():  # @for-gen
        total += v
    it = iter([])
    try:
        next(it)  # @next-empty
    except StopIteration:
        pass
    g = gen3()
    next(g)
    g.close()
    return total


def fatal():
    raise AppError("fatal %d" % 7)  # @raise-fatal


handled()
control_flow()
fatal()
