def gen(n):
    for i in range(n):
        yield i

def consume():
    total = 0
    for v in gen(2):
        total += v
    return total

consume()
