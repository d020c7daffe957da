def loop():
    total = 0
    for i in range(3):
        total += i
    total += 10
    return total

loop()
