import sys
import threading

release = threading.Event()
seen = {}

def busy(v):
    return v + 1

def worker():
    n = 0
    while not release.is_set():
        n = busy(n)
    # The first event after stop_trace takes the tracer out of this thread.
    n = busy(n)
    seen["worker"] = sys.gettrace()

t = threading.Thread(target=worker, name="worker")
t.start()
busy(1)
sys.breakpointhook()
frames = sys._current_frames()
traced = []
for ident, frame in frames.items():
    while frame is not None:
        if frame.f_trace is not None:
            traced.append((frame.f_code.co_name, frame.f_lineno))
        frame = frame.f_back
release.set()
t.join()
seen["main"] = sys.gettrace()
print("TRACED_FRAMES %r" % traced)
print("GETTRACE %r %r" % (seen["main"], seen["worker"]))
