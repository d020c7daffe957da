# Writes its pid, stops twice, then writes the marker file named by its
# argument: the marker shows that it ran to its end.
import os
import sys
import time

sys.stdout.write("pid %d\n" % os.getpid())
sys.stdout.flush()
x = 1  # @first
time.sleep(0.2)
y = 2  # @second
f = open(sys.argv[1], "w")
f.write("done")
f.close()
