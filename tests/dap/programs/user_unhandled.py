# An exception raised in the program's code and caught by library code (the
# standard library's interactive interpreter), and one the program catches.
import code


def boom():
    raise KeyError("from user code")  # @raise-user


def handled_in_user_code():
    try:
        boom()
    except KeyError:
        pass


handled_in_user_code()
code.InteractiveInterpreter({"boom": boom}).runcode(compile("boom()", "<input>", "exec"))
print("done")
