# A loop whose body line runs ten times, for conditions, hit counts and
# log points.
import sys


def work(n):
    acc = 0
    for i in range(n):
        acc += i  # @loop-body
    return acc


total = work(10)
sys.stdout.write("total %d\n" % total)  # @after-loop
