# Spins without calls until the debugger clears `spinning`; says so once it
# is well inside the loop (the adapter runs it unbuffered).
import sys

spinning = True
count = 0
while spinning:  # @loop-head
    count += 1  # @loop-body
    if count == 100000:  # @loop-if
        sys.stdout.write("spinning\n")  # @loop-write
sys.stdout.write("loop ended\n")
