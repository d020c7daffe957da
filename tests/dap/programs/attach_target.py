# Started with the listen option; the client attaches, stops once, then
# detaches and the program runs to its end.
import sys

values = []
for i in range(3):
    values.append(i * i)  # @attach-body
sys.stdout.write("attached run done %r\n" % (values,))
