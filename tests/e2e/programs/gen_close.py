def gen():
    try:
        yield 1
    finally:
        pass

def consume():
    g = gen()
    first = next(g)
    del g
    return first

consume()
