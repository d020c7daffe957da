"""Realistic mix: ordinary application code leaning on the standard library.

JSON round trips, regular expressions, string formatting, collections,
sorting with key functions, a small class hierarchy and a few handled
exceptions.  Much of the time is spent inside standard-library modules
written in Python (json's encoder and decoder glue, re's cache, collections),
so a tracer sees a mix of call, line and return events across many files.
SCALE (set by the bench child) shrinks the number of rounds (at least one).
"""
import collections
import json
import random
import re
import zlib

WORD_RE = re.compile(r"[a-z]+")
KEY_VALUE_RE = re.compile(r"(\w+)=(\d+)")

Point = collections.namedtuple("Point", "x y")


class Shape(object):
    kind = "shape"

    def __init__(self, name):
        self.name = name

    def area(self):
        raise NotImplementedError

    def describe(self):
        return "%s %s area=%.2f" % (self.kind, self.name, self.area())


class Rect(Shape):
    kind = "rect"

    def __init__(self, name, w, h):
        Shape.__init__(self, name)
        self.w = w
        self.h = h

    def area(self):
        return self.w * self.h


class Square(Rect):
    kind = "square"

    def __init__(self, name, side):
        Rect.__init__(self, name, side, side)


class Circle(Shape):
    kind = "circle"

    def __init__(self, name, r):
        Shape.__init__(self, name)
        self.r = r

    def area(self):
        return 3.14159 * self.r * self.r


SCALE = 1.0

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qu"]


def make_records(rng, count):
    records = []
    for i in range(count):
        name = "".join(rng.choice(SYLLABLES) for _ in range(3))
        records.append({
            "id": i,
            "name": name,
            "score": rng.random() * 100.0,
            "tags": [rng.choice(SYLLABLES) for _ in range(4)],
            "where": {"x": i % 13, "y": i % 7},
        })
    return records


def parse_int(text, default):
    try:
        return int(text)
    except ValueError:
        return default


def one_round(seed, checksum):
    rng = random.Random(seed)

    # JSON round trips of a list of nested records.
    records = make_records(rng, 1000)
    for _ in range(4):
        text = json.dumps(records, sort_keys=True)
        records = json.loads(text)
    checksum = zlib.crc32(text.encode("utf-8"), checksum)

    # Regular expressions and string formatting over generated text.
    lines = []
    for rec in records:
        lines.append("name=%s id=%d score=%d tags=%s" % (
            rec["name"], rec["id"], int(rec["score"]), ",".join(rec["tags"])))
    words = collections.Counter()
    pairs = collections.defaultdict(int)
    for line in lines:
        words.update(WORD_RE.findall(line))
        for key, value in KEY_VALUE_RE.findall(line):
            pairs[key] += int(value)
    report = "\n".join("{0:>8} {1:6d}".format(w, n)
                       for w, n in sorted(words.items()))
    checksum = zlib.crc32(report.encode("utf-8"), checksum)
    checksum ^= sum(pairs.values())

    # Sorting with key functions and a deque as a sliding window.
    by_score = sorted(records, key=lambda r: (-r["score"], r["id"]))
    by_name = sorted(records, key=lambda r: (r["name"], r["id"]))
    window = collections.deque(maxlen=16)
    for rec in by_score:
        window.append(rec["id"])
        checksum += window[0]
    checksum += by_name[0]["id"] + by_name[-1]["id"]

    # A small class hierarchy, dispatched through overridden methods.
    shapes = []
    for i in range(6000):
        k = i % 3
        if k == 0:
            shapes.append(Rect("r%d" % i, i % 11 + 1, i % 5 + 1))
        elif k == 1:
            shapes.append(Square("s%d" % i, i % 9 + 1))
        else:
            shapes.append(Circle("c%d" % i, (i % 7 + 1) * 0.5))
    shapes.sort(key=lambda s: (s.area(), s.name))
    descriptions = [s.describe() for s in shapes[::10]]
    checksum = zlib.crc32("|".join(descriptions).encode("utf-8"), checksum)

    # Named tuples, an ordered dict and handled exceptions.
    points = [Point(i % 17, i % 23) for i in range(5000)]
    table = collections.OrderedDict()
    for p in points:
        key = "%d:%d" % (p.x, p.y)
        try:
            table[key] += 1
        except KeyError:
            table[key] = 1
    checksum += len(table)
    for token in ("12", "x", "7", "", "42", "-3") * 500:
        checksum += parse_int(token, 1)

    return checksum & 0xFFFFFFFF


def run():
    checksum = 0
    for seed in range(max(1, int(round(10 * SCALE)))):
        checksum = one_round(seed, checksum)
    return checksum
