#include "core/tracer_core.h"

/* The engine keeps no state between import and `init` yet: the path and
   code-name caches that belong here arrive with the breakpoint machinery. */
int init_tracercore(void) { return 0; }
