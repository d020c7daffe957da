import sys
import threading

THREADS = 24
ROUNDS = 2000
done = []
lock = threading.Lock()

def leaf(v):
    return v + 1

def middle(v):
    return leaf(v) * 2 % 1000

def worker(index):
    v = index
    for i in range(ROUNDS):
        v = middle(v)
        if i == ROUNDS // 2 and index % 6 == 0:
            sys.breakpointhook()
    with lock:
        done.append(index)

threads = [threading.Thread(target=worker, args=(i,), name="w%d" % i) for i in range(THREADS)]
for t in threads:
    t.start()
sys.breakpointhook()
for t in threads:
    t.join()
print("DONE %d" % len(done))
