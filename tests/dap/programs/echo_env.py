# Prints what the launch configuration gave it: arguments, a variable of
# its environment and its working folder.
import os
import sys

sys.stdout.write("args=%s env=%s cwd=%s\n" % (
    ",".join(sys.argv[1:]), os.environ.get("DAP_TEST_VAR"),
    os.path.basename(os.getcwd())))
