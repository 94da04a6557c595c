#!/usr/bin/env python3
"""An MJPEG-over-HTTP camera for tests that drops its viewers.

Serves the JPEG files of a folder (in name order) as multipart/x-mixed-replace over HTTP on
127.0.0.1, on a free port it prints as "port N" on standard output. Each connection gets the
next --per-connection frames and is then cut (with --after stall, first frozen: the
connection stays open, but no frame comes for --stall seconds). Between connections the server stops listening
for --down seconds (attempts are refused), and after --connections connections it never listens
again. It ends by itself after --lifetime seconds in any case.
"""
import argparse
import socket
import sys
import time

from test_camera import (add_schedule_arguments, announce_port, connection_frames, end_after,
                         read_frames, serve_schedule)

BOUNDARY = b"framelensframe"


def serve_connection(conn, frames, interval):
    conn.settimeout(5.0)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    conn.sendall(b"HTTP/1.0 200 OK\r\n"
                 b"Content-Type: multipart/x-mixed-replace; boundary=" + BOUNDARY + b"\r\n"
                 b"Cache-Control: no-cache\r\n\r\n")
    for data in frames:
        conn.sendall(b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\n"
                     b"Content-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data + b"\r\n")
        time.sleep(interval)


def listening_socket(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(4)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    add_schedule_arguments(parser)
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between frames")
    args = parser.parse_args()
    end_after(args.lifetime)
    frames = read_frames(args)

    listener = [listening_socket(0)]
    port = listener[0].getsockname()[1]
    announce_port(port)

    def serve(index):
        conn, _ = listener[0].accept()
        try:
            serve_connection(conn, connection_frames(args, frames, index), args.interval)
            if args.after == "stall":
                time.sleep(args.stall)
        except OSError:
            pass
        # The cut: the viewer's connection closes and nobody answers on the port for a while.
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()
        listener[0].close()

    def reopen():
        listener[0] = listening_socket(port)

    serve_schedule(args, serve, reopen)


if __name__ == "__main__":
    sys.exit(main())
