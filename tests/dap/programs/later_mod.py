# Imported by later_import.py after its first breakpoint.


def triple(v):
    r = v * 3  # @triple-body
    return r
