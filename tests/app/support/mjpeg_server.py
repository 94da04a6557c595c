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
import os
import socket
import sys
import threading
import time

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
    parser.add_argument("--frames", required=True, help="folder of .jpg files")
    parser.add_argument("--per-connection", type=int, required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--down", type=float, default=0.5, help="seconds not listening between")
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between frames")
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--after", choices=["cut", "stall"], default="cut")
    parser.add_argument("--stall", type=float, default=5.0, help="seconds frozen before the cut")
    args = parser.parse_args()

    # Bounded in time whatever the client does.
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    frames = []
    for name in sorted(n for n in os.listdir(args.frames) if n.endswith(".jpg")):
        with open(os.path.join(args.frames, name), "rb") as f:
            frames.append(f.read())

    server = listening_socket(0)
    port = server.getsockname()[1]
    print("port", port, flush=True)
    # The reader of that line may be gone by now; nothing else is written.
    sys.stdout.close()
    for index in range(args.connections):
        conn, _ = server.accept()
        part = frames[index * args.per_connection:(index + 1) * args.per_connection]
        try:
            serve_connection(conn, part, args.interval)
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
        server.close()
        if index + 1 == args.connections:
            break
        time.sleep(args.down)
        server = listening_socket(port)
    # Gone for good: the port stays closed until the lifetime ends.
    time.sleep(args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
