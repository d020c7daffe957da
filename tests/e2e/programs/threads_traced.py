import sys
import threading

def work(n):
    sys.breakpointhook()
    x = n + 1
    return x

t = threading.Thread(target=work, args=(1,), name="worker")
t.start()
t.join()
