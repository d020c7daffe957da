/*
** The trace engine's process-wide state.
*/
#ifndef HOOKTRACER_TRACER_CORE_H
#define HOOKTRACER_TRACER_CORE_H

/* Set up what the engine needs from the moment the module is imported,
   before the debug server calls `init`.  0 on success. */
int init_tracercore(void);

#endif /* HOOKTRACER_TRACER_CORE_H */
