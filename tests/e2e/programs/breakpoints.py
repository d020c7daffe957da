import sys

def work(n):
    total = n
    sys.breakpointhook()
    total += 1
    return total

work(1)
x = 2
