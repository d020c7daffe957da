def one():
    return 1

def two():
    x = 2
    return x

def check(items):
    for arg in items:
        if not isinstance(arg, int):
            raise TypeError(arg)

def main():
    total = one() + two()
    check([1, 2])
    return total

main()
