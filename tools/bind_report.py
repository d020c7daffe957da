"""Import the tracer module into this interpreter and print what it bound to.

Usage: python tools/bind_report.py [--module-dir DIR]
"""
from __future__ import print_function

import os
import sys


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.path.join(os.path.dirname(here), "build")
    if "--module-dir" in argv:
        module_dir = argv[argv.index("--module-dir") + 1]
    sys.path.insert(0, os.path.abspath(module_dir))

    print("== %s (Python %s)" % (sys.executable, sys.version.split()[0]))
    try:
        import hooktracer_x64
    except RuntimeError as exc:
        # Interpreters the tracer cannot serve are refused at import.
        print("   refused: %s" % exc)
        return 0
    info = hooktracer_x64._binding_info
    print("   served:      yes%s" % (
        ", events from %s" % hooktracer_x64._event_source
        if hasattr(hooktracer_x64, "_event_source") else ""))
    print("   library:     %s" % info["library"])
    print("   version:     %d.%d.%d  (api %d, generation %d%s)" % (
        info["version"] + (info["api_version"], info["generation"],
                           ", reference tracing" if info["trace_refs"] else "")))
    offsets = info["offsets"]
    for name in sorted(offsets):
        value = offsets[name]
        print("   %-20s %s" % (name, value if value >= 0 else "(absent)"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
