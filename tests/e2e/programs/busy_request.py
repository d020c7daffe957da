import sys
import threading

h = sys.modules["hooktracer_x64"]
counter = [0]
done = [False]

def busy():
    while not done[0]: counter[0] += 1

t = threading.Thread(target=busy, name="busy")
t.start()
while counter[0] < 1000:
    pass
ids = [i for i in h.get_threads() if h.get_thread_ident_for_tstate_id(i) == t.ident]
print("requested %d %d" % (h.request_stop(ids[0]), h.request_stop(1)))
t.join()
h.request_stop(h.get_current_tstate_id())
t = None
