#!/usr/bin/env python3
"""An RTSP camera for tests that drops or freezes, built on GStreamer's RTSP server.

Serves the JPEG files of a folder (in name order) as RTP/JPEG over RTSP at
rtsp://127.0.0.1:PORT/stream, on a free port it prints as "port N" on standard output. Each
connection gets the next --per-connection frames at --fps; then it is cut (--after cut: the
serving process ends, nobody answers on the port for --down seconds, then a new one serves the
next connection) or freezes (--after stall: the connection stays open and RTSP is answered,
but no frame comes for --stall seconds; then it is cut the same way). After --connections
connections the port stays closed. It ends by itself after --lifetime seconds in any case.
--user and --password make the server ask for them (basic authentication).

FFmpeg opens an RTP/JPEG stream only once it has seen about 21 frames (it estimates the frame
rate from them), so give each connection more than that.
"""
import argparse
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

from test_camera import (add_schedule_arguments, announce_port, connection_frames, end_after,
                         read_frames, serve_schedule)


def serve_one(args):
    """One serving process: answers on --port until its frames are sent, then cuts or stalls."""
    # Bounded like its parent, and gone with it.
    end_after(args.lifetime)
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (AttributeError, OSError):
        pass
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtspServer

    Gst.init(None)
    frames = connection_frames(args, read_frames(args), args.connection)

    loop = GLib.MainLoop()
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( appsrc name=frames is-live=true do-timestamp=false format=time "
                       "caps=image/jpeg,framerate=%d/1 ! jpegparse ! rtpjpegpay name=pay0 pt=26 )"
                       % args.fps)
    factory.set_shared(True)
    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/stream", factory)

    def feed(appsrc):
        duration = Gst.SECOND // args.fps
        for index, data in enumerate(frames):
            buffer = Gst.Buffer.new_wrapped(data)
            buffer.pts = index * duration
            buffer.duration = duration
            appsrc.emit("push-buffer", buffer)
            time.sleep(1.0 / args.fps)
        time.sleep(0.3)
        # A stall: the connection and the session stay for a while, but no frame comes.
        if args.after == "stall":
            time.sleep(args.stall)
        os._exit(0)

    # The media is made for the first viewer's DESCRIBE. Its description needs the first frame
    # (the payloader takes the size from it); the media holds that frame back until the viewer
    # plays, so every frame reaches the viewer.
    # Only the first media gets frames: a viewer that comes while the camera is frozen (its
    # media made afresh once the first viewer left) gets none either.
    fed = []

    def configured(_factory, media):
        if fed:
            return
        fed.append(True)
        appsrc = media.get_element().get_by_name("frames")
        threading.Thread(target=feed, args=(appsrc,), daemon=True).start()

    factory.connect("media-configure", configured)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        return 1
    announce_port(server.get_bound_port())
    loop.run()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    add_schedule_arguments(parser)
    parser.add_argument("--fps", type=int, default=20)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--connection", type=int, default=-1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.connection >= 0:
        return serve_one(args)

    # Bounded in time whatever the client does; the serving process goes with this one.
    serving = []

    def end():
        for child in serving:
            child.kill()
        os._exit(0)

    end_after(args.lifetime, end)
    signal.signal(signal.SIGTERM, lambda _signal, _frame: end())
    port = [0]

    def serve(index):
        command = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + [
            "--port", str(port[0]), "--connection", str(index)]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        serving.append(child)
        line = child.stdout.readline()
        if index == 0:
            if not line.startswith("port "):
                print("server did not start:", line.strip(), flush=True)
                end()
            port[0] = int(line.split()[1])
            announce_port(port[0])
        child.wait()
        serving.remove(child)

    serve_schedule(args, serve)


if __name__ == "__main__":
    sys.exit(main())
