def work(n):
    total = n
    breakpoint()
    total += 1
    return total

work(1)
