"""Entry point: the adapter, or with --listen/--connect the program's side."""
import os
import sys

if not __package__:
    # Run as a file (python tools/hookdap/__main__.py): the package's folder
    # is not importable by name yet.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    if any(a in ("--listen", "--connect") or a.startswith(("--listen=", "--connect="))
           for a in argv[:4]):
        from hookdap import debuggee
        return debuggee.main(argv)
    from hookdap import adapter
    return adapter.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
