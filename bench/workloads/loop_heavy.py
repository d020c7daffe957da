"""Loop-heavy workload: tight arithmetic loops inside a single frame.

Nothing here calls a Python function once run() has started (only builtins
such as range and len), so a tracer sees one 'call' event and then a 'line'
event for every line executed.  SCALE (set by the bench child) shrinks the
work, roughly in proportion.
"""

SCALE = 1.0


def run():
    # Integer arithmetic.
    acc = 0
    for i in range(int(1500000 * SCALE)):
        acc += (i * i) % 7
        if i & 1:
            acc ^= i
        else:
            acc += i >> 3
    # A sieve of primes on a list.
    limit = max(10, int(900000 * SCALE))
    sieve = [True] * limit
    sieve[0] = sieve[1] = False
    p = 2
    while p * p < limit:
        if sieve[p]:
            q = p * p
            while q < limit:
                sieve[q] = False
                q += p
        p += 1
    primes = 0
    for flag in sieve:
        if flag:
            primes += 1
    # Floating point: a small Mandelbrot grid.
    inside = 0
    size = max(4, int(160 * SCALE ** 0.5))
    for yi in range(size):
        cy = -1.2 + 2.4 * yi / size
        for xi in range(size):
            cx = -2.0 + 2.6 * xi / size
            zx = zy = 0.0
            n = 0
            while n < 30 and zx * zx + zy * zy < 4.0:
                zx, zy = zx * zx - zy * zy + cx, 2.0 * zx * zy + cy
                n += 1
            if n == 30:
                inside += 1
    return acc + primes * 1000003 + inside
