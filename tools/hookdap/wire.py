"""Message framing of the Debug Adapter Protocol: a "Content-Length: N"
header, a blank line, then N bytes of UTF-8 JSON.

Shared by the adapter (Python 3) and the debug server inside the program
(any interpreter from 2.7 on), so it keeps to what both have.  A reader
never trusts its peer: a header without a length, a body that is not JSON,
or a length that does not match the bytes that follow, gives a
ProtocolError naming the fault, after which reading goes on at the next
header, so one bad message never stalls the session.
"""
import json
import select
import socket
import sys
import threading

HEADER_END = b"\r\n\r\n"
LENGTH_FIELD = b"content-length:"
# A body cut short by a wrong length: how long the rest may keep us waiting.
BODY_PATIENCE = 1.0
MAX_BODY = 64 * 1024 * 1024
PY2 = sys.version_info[0] == 2


def _native(value):
    """On Python 2, JSON text becomes UTF-8 `str`, the type file names,
    expressions and names have there."""
    if isinstance(value, dict):
        return dict((_native(k), _native(v)) for k, v in value.items())
    if isinstance(value, list):
        return [_native(v) for v in value]
    if PY2 and isinstance(value, unicode):  # noqa: F821
        return value.encode("utf-8")
    return value


class ProtocolError(Exception):
    """A message that could not be read.  `seq` and `command` name the
    request when enough of it could be parsed to answer it."""

    def __init__(self, text, seq=0, command=None):
        Exception.__init__(self, text)
        self.seq = seq
        self.command = command


class Reader(object):
    """Reads messages from a file descriptor or a socket."""

    def __init__(self, source):
        self.source = source
        self.buffer = b""
        self.closed = False

    def _fileno(self):
        return self.source.fileno()

    def _recv(self, timeout=None):
        """More bytes, b"" at the end of the stream, None after `timeout`."""
        if timeout is not None:
            ready = select.select([self._fileno()], [], [], timeout)[0]
            if not ready:
                return None
        if isinstance(self.source, socket.socket):
            try:
                return self.source.recv(65536)
            except (OSError, socket.error):
                return b""
        import os
        try:
            return os.read(self._fileno(), 65536)
        except OSError:
            return b""

    def read(self):
        """The next message as a dict; None at the end of the stream.
        Raises ProtocolError for a message that cannot be read."""
        while True:
            end = self.buffer.find(HEADER_END)
            if end >= 0:
                break
            if self.closed:
                return None
            data = self._recv()
            if not data:
                self.closed = True
                if self.buffer.strip():
                    self.buffer = b""
                    raise ProtocolError("The stream ended inside a message header")
                return None
            self.buffer += data
        header, self.buffer = self.buffer[:end], self.buffer[end + len(HEADER_END):]
        length = None
        for line in header.split(b"\r\n"):
            if line.lower().startswith(LENGTH_FIELD):
                try:
                    length = int(line[len(LENGTH_FIELD):].strip())
                except ValueError:
                    pass
        if length is None or length < 0 or length > MAX_BODY:
            self._resync()
            raise ProtocolError("Bad message header: no valid Content-Length in %r"
                                % header[:200].decode("latin-1"))
        short = False
        while len(self.buffer) < length:
            data = self._recv(BODY_PATIENCE)
            if not data:
                # The peer sent less than it announced and waits for an
                # answer (or is gone): take what came as the body.
                short = True
                if data == b"":
                    self.closed = True
                break
            self.buffer += data
        if short:
            body, self.buffer = self.buffer, b""
        else:
            body, self.buffer = self.buffer[:length], self.buffer[length:]
        return self._decode(body, length, short)

    def _resync(self):
        # Skip to the next header, if one has arrived already.
        at = self.buffer.lower().find(b"content-length")
        self.buffer = self.buffer[at:] if at >= 0 else b""

    def _decode(self, body, length, short):
        try:
            text = body.decode("utf-8")
            message = json.loads(text)
            if PY2:
                message = _native(message)
        except ValueError as exc:
            # A length too small leaves the rest of the body (and maybe the
            # next header) in the buffer; a length too large swallowed the
            # next message's header.  Either way, find the next header.
            at = body.lower().find(b"content-length")
            if at > 0:
                self.buffer = body[at:] + self.buffer
                body = body[:at]
            elif not short:
                self._resync()
            seq, command = _guess_request(body)
            if short:
                what = "Content-Length is %d but only %d bytes came" % (length, len(body))
            else:
                what = "The message is not valid JSON (%s)" % (exc,)
            raise ProtocolError(what, seq, command)
        if not isinstance(message, dict):
            raise ProtocolError("A message must be a JSON object, not %s"
                                % type(message).__name__)
        if short:
            raise ProtocolError("Content-Length is %d but only %d bytes came"
                                % (length, len(body)), message.get("seq", 0),
                                message.get("command"))
        return message


def _guess_request(body):
    """The seq and command of a request too broken to parse, when visible."""
    import re
    text = body.decode("utf-8", "replace")
    seq = re.search(r'"seq"\s*:\s*(\d+)', text)
    command = re.search(r'"command"\s*:\s*"([^"]*)"', text)
    return (int(seq.group(1)) if seq else 0), (command.group(1) if command else None)


class Writer(object):
    """Writes messages to a socket or a binary file; safe from many threads.
    Gives every message the next sequence number and returns it (0 when the
    peer is gone)."""

    def __init__(self, sink):
        self.sink = sink
        self.lock = threading.Lock()
        self.seq = 0
        self.broken = False

    def send(self, message):
        with self.lock:
            self.seq += 1
            message["seq"] = self.seq
            body = json.dumps(message).encode("utf-8")
            data = ("Content-Length: %d\r\n\r\n" % len(body)).encode("ascii") + body
            if self.broken:
                return 0
            try:
                if isinstance(self.sink, socket.socket):
                    self.sink.sendall(data)
                else:
                    self.sink.write(data)
                    self.sink.flush()
            except (IOError, OSError, socket.error, ValueError):
                self.broken = True
                return 0
            return self.seq
