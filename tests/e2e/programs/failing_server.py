import threading
import time


def one():
    return 1


def two():
    x = 2
    return x


def fails(n):
    if n:
        raise KeyError(n)
    return n


def gen(n):
    for i in range(n):
        yield i * 2


def worker(out):
    out.append(one() + two())


def main():
    total = 0
    for i in range(2):
        total += len([one(), two()])
    total += one() + two()
    for i in range(3):
        try:
            fails(i)
        except KeyError as e:
            total += e.args[0]
    total += sum(gen(4))
    import json
    total += len(json.dumps([total]))
    out = []
    t = threading.Thread(target=worker, args=(out,))
    t.start()
    t.join()
    # Past the idle period: the next events call idle_cb.
    time.sleep(1.1)
    for i in range(20):
        total += 0
    print("total %d %s" % (total, out))
    return total


print("main %d" % main())
