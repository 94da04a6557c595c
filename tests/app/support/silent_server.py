"""A TCP server on 127.0.0.1 that accepts connections and never sends a byte: a broker that
takes the connection and never answers. Prints "port N" once it listens; ends by itself after
--lifetime seconds."""

import argparse
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print(f"port {listener.getsockname()[1]}", flush=True)
    held = []
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            connection, _ = listener.accept()
            held.append(connection)  # kept open, never written to
        except socket.timeout:
            pass
    for connection in held:
        connection.close()
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
