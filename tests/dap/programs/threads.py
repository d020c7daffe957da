# Two threads that hit the same breakpoint.
import sys
import threading


def worker(tag):
    value = tag * 2  # @worker-body
    return value


t1 = threading.Thread(target=worker, args=(1,), name="worker-1")
t2 = threading.Thread(target=worker, args=(2,), name="worker-2")
t1.start()
t2.start()
t1.join()
t2.join()
sys.stdout.write("joined\n")
