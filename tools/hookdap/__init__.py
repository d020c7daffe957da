"""hookdap: a Debug Adapter Protocol server built on the hooktracer_x64 tracer.

Two processes take part.  The adapter (hookdap.adapter, Python 3) speaks the
protocol with the editor over stdio or TCP, starts the program or attaches
to it, and turns the program's own stdout and stderr into output events.
The debug server (hookdap.server, inside the program, any interpreter the
tracer serves, 2.7 included) drives the tracer and answers the protocol's
requests; the adapter relays them over a local socket.

    python -m hookdap [--port N]                       the adapter
    python -m hookdap --listen HOST:PORT [--wait-for-client] program.py [args]
                                                       a program to attach to
"""
