"""docs/api.md documents exactly the module's functions.

Each function of the reference has a heading "### `name(args)`"; the set of
names so documented must be the set of callable attributes of the module
(its functions, `__import__` included), 84 of them, so the page and the
function table cannot drift apart.
"""
from __future__ import print_function

import io
import os
import re
import unittest

import e2e_support

HERE = os.path.dirname(os.path.abspath(__file__))
API_DOC = os.path.normpath(os.path.join(HERE, "..", "..", "docs", "api.md"))
FUNCTION_COUNT = 86

_HEADING = re.compile(r"^### `([A-Za-z_][A-Za-z0-9_]*)\(")


def documented_names():
    """The function names of the page's "### `name(" headings, in order."""
    with io.open(API_DOC, encoding="utf-8") as f:
        return [m.group(1) for m in (_HEADING.match(line) for line in f) if m]


def module_function_names(module):
    """Callable attributes of the module, without the module's own dunder
    attributes but with `__import__`."""
    names = set()
    for name in dir(module):
        if name.startswith("__") and name.endswith("__") and name != "__import__":
            continue
        if callable(getattr(module, name)):
            names.add(name)
    return names


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class ApiDocMatchesModuleTest(unittest.TestCase):

    def test_documented_names_are_the_module_functions_once_each(self):
        functions = module_function_names(e2e_support.load_module())
        names = documented_names()
        self.assertEqual(sorted(set(n for n in names if names.count(n) > 1)), [])
        documented = set(names)
        self.assertEqual(sorted(functions - documented), [], "functions missing from the page")
        self.assertEqual(sorted(documented - functions), [], "documented names the module lacks")
        self.assertEqual(len(functions), FUNCTION_COUNT)


if __name__ == "__main__":
    unittest.main()
