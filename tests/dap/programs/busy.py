# Spins without calls until the debugger clears `spinning`.
import sys

spinning = True
count = 0
sys.stdout.write("spinning\n")
sys.stdout.flush()
while spinning:  # @loop-head
    count += 1  # @loop-body
sys.stdout.write("loop ended\n")
