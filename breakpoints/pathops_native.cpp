/* Windows path canonicalisation (being written). */
#include "breakpoints/pathops.h"
