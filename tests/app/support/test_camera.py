"""What the test cameras (mjpeg_server.py, rtsp_server.py) share: the schedule's arguments, the
frames of each connection, the lifetime that bounds them, the "port N" line once they listen,
and the round of connections with the pause between them."""
import os
import sys
import threading
import time


def add_schedule_arguments(parser):
    parser.add_argument("--frames", required=True, help="folder of .jpg files")
    parser.add_argument("--per-connection", type=int, required=True)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--after", choices=["cut", "stall"], default="cut")
    parser.add_argument("--stall", type=float, default=5.0, help="seconds frozen before the cut")
    parser.add_argument("--down", type=float, default=0.5, help="seconds not listening between")
    parser.add_argument("--lifetime", type=float, default=60.0)


def end_after(seconds, end=None):
    """Ends the process after seconds, whatever its viewers do (end() first, when given)."""

    def run():
        if end is not None:
            end()
        os._exit(0)

    timer = threading.Timer(seconds, run)
    timer.daemon = True
    timer.start()


def read_frames(args):
    """The JPEG files' bytes, in name order."""
    frames = []
    for name in sorted(n for n in os.listdir(args.frames) if n.endswith(".jpg")):
        with open(os.path.join(args.frames, name), "rb") as f:
            frames.append(f.read())
    return frames


def connection_frames(args, frames, index):
    """The frames that connection index gets."""
    first = index * args.per_connection
    return frames[first:first + args.per_connection]


def announce_port(port):
    print("port", port, flush=True)
    # The reader of that line may be gone by now; nothing else is written.
    sys.stdout.close()


def serve_schedule(args, serve, reopen=None):
    """Serves the connections one after another (serve(index) returns once that one is cut),
    with --down seconds between them (reopen() then listens again); after the last the port
    stays closed until the lifetime ends."""
    for index in range(args.connections):
        serve(index)
        if index + 1 == args.connections:
            break
        time.sleep(args.down)
        if reopen is not None:
            reopen()
    time.sleep(args.lifetime)
