# Calls, output on both streams and an exit code.
import sys


def add(a, b):
    total = a + b  # @add-body
    return total


def main():
    x = add(1, 2)  # @main-first
    y = add(x, 10)
    sys.stdout.write("result %d\n" % y)
    sys.stdout.flush()
    return y


main()
sys.stderr.write("done\n")
sys.exit(3)
