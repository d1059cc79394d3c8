# SPDX-License-Identifier: MIT
"""The simulated set's HTTP time server, on port 80 of one address of the sandbox's loopback,
served by threads of the set-up process for as long as it runs.

Its state (mode, HTTP status, Date: value) is taken afresh at each connection, so that the set
can change the server while its programs run:
  up      the request is answered with the HTTP status and the header line "Date: DATE" (DATE
          "now": the time of the request in HTTP's form; "none": no Date line)
  silent  the connection is taken but never answered, so the client waits until it gives up
  none    answered as up: the set takes the address off the loopback, so that no connection can
          be made
The server binds its address even while the loopback does not hold it, and listens from the
start: a connection made before its threads serve waits for them.
"""
import socket
import socketserver
import threading
import time

HTTP_PORT = 80
REQUEST_LINE_LIMIT = 65536
IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def http_date(seconds):
    """SECONDS since the epoch in HTTP's form (RFC 9110's IMF-fixdate), in English."""
    now = time.gmtime(seconds)
    return (f"{WEEKDAYS[now.tm_wday]}, {now.tm_mday:02d} {MONTHS[now.tm_mon - 1]} "
            f"{now.tm_year:04d} {now.tm_hour:02d}:{now.tm_min:02d}:{now.tm_sec:02d} GMT")


class State:
    """The server's mode (text), HTTP status and Date: value (bytes), in NOW: a change of the
    three is one assignment."""

    def __init__(self, mode, status, date):
        self.now = (mode, status, date)


def answer_handler(state):
    class Answer(socketserver.StreamRequestHandler):
        def handle(self):
            mode, status, date = state.now
            if mode == "silent":
                threading.Event().wait()
            while self.rfile.readline(REQUEST_LINE_LIMIT) not in (b"\r\n", b"\n", b""):
                pass
            lines = [b"HTTP/1.1 " + status + b" Simulated"]
            if date == b"now":
                lines.append(b"Date: " + http_date(time.time()).encode())
            elif date != b"none":
                lines.append(b"Date: " + date)
            lines += [b"Content-Length: 0", b"Connection: close", b"", b""]
            self.wfile.write(b"\r\n".join(lines))

    return Answer


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
        super().server_bind()


def listen(address, state):
    """The server of STATE, listening at ADDRESS: a connection waits until it serves."""
    return Server((address, HTTP_PORT), answer_handler(state))


def serve(server):
    """SERVER answering from a thread of its own."""
    threading.Thread(target=server.serve_forever, name="time server", daemon=True).start()
