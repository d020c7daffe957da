import sys
import threading

counter = [0]
stop = threading.Event()

def bump(v):
    return v + 1

def spin():
    # Makes a call event on every round for as long as it runs.
    while not stop.is_set():
        counter[0] = bump(counter[0])

def stopper():
    sys.breakpointhook()

spinner = threading.Thread(target=spin, name="spinner")
spinner.start()
while counter[0] < 100:
    pass
for name in ("A", "B"):
    t = threading.Thread(target=stopper, name=name)
    t.start()
    t.join()
stop.set()
spinner.join()
