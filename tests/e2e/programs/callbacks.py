def apply(fn, values):
    out = []
    for v in values:
        out.append(fn(v))
    return out

def double(x):
    return x * 2

result = apply(double, [1, 2])
print(result)
