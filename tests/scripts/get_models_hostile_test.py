"""scripts/get-models.sh against a hostile web server on 127.0.0.1 (a free port) that stops by
itself: endless and oversized bodies, a body that stalls, redirects to other schemes, a mirror
that serves another network under a file's name. Each case names the exit code and message,
with curl and with wget."""

import contextlib
import hashlib
import http.server
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "get-models.sh"
SHARED = pathlib.Path(os.environ.get("FRAMELENS_SHARED_DIR", ROOT.parent / "shared")) / "models"
PROGRAM = os.environ.get("FRAMELENS_PROGRAM", "")
RUN_SECONDS = 90  # every run of the script ends by then, or the test fails
SERVER_SECONDS = 120  # the server stops by itself after this, whatever the script does
STALL_SECONDS = 2

DOWNLOADERS = [d for d in ("curl", "wget") if shutil.which(d)]
pytestmark = pytest.mark.skipif(not DOWNLOADERS, reason="needs curl or wget")

GOOD = b"[net]\nwidth=32\nheight=32\n" * 40  # 1,000 bytes the manifest knows by checksum
GOOD_SUM = hashlib.sha256(GOOD).hexdigest()


class HostileHandler(http.server.BaseHTTPRequestHandler):
    """Each path is one behaviour; the server records which paths were asked for."""

    protocol_version = "HTTP/1.1"
    server_version = "hostile"

    def log_message(self, *args):
        pass

    def body(self, data, length=None):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def endless(self, length=None):
        self.send_response(200)
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"\0" * 65536
        with contextlib.suppress(OSError):
            while not self.server.stopping.is_set():
                self.wfile.write(chunk)

    def do_GET(self):
        self.server.asked.append(self.path)
        name = self.path.rsplit("/", 1)[-1]
        route = self.path.split("/")[1]
        if route == "endless":
            self.endless()
        elif route == "huge":
            self.endless(length=10 << 30)  # 10 GiB declared
        elif route == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(GOOD)))
            self.end_headers()
            self.wfile.write(GOOD[:300])
            self.wfile.flush()
            self.server.stopping.wait(SERVER_SECONDS)
        elif route == "to-ftp":
            self.redirect(f"ftp://127.0.0.1:{self.server.ftp_port}/{name}")
        elif route == "to-file":
            self.redirect("file:///etc/passwd")
        elif route == "hops":
            self.redirect(f"/hop2/{name}")
        elif route == "hop2":
            self.redirect(f"http://127.0.0.1:{self.server.server_address[1]}/good/{name}")
        elif route == "good":
            self.body(GOOD)
        elif route == "tiny-cfg":
            self.body((SHARED / "yolov4-tiny.cfg").read_bytes())
        else:
            self.send_error(404)


@contextlib.contextmanager
def hostile_server():
    """The web server, and a listener standing for an ftp server that records connections."""
    ftp = socket.socket()
    ftp.bind(("127.0.0.1", 0))
    ftp.listen(4)
    ftp.settimeout(0.2)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HostileHandler)
    httpd.daemon_threads = True
    httpd.asked = []
    httpd.stopping = threading.Event()
    httpd.ftp_port = ftp.getsockname()[1]
    httpd.ftp_connections = 0

    def accept_ftp():
        while not httpd.stopping.is_set():
            with contextlib.suppress(OSError):
                connection, _ = ftp.accept()
                httpd.ftp_connections += 1
                connection.close()

    threads = [threading.Thread(target=httpd.serve_forever, daemon=True),
               threading.Thread(target=accept_ftp, daemon=True)]
    deadline = threading.Timer(SERVER_SECONDS, httpd.stopping.set)
    deadline.daemon = True
    for thread in threads:
        thread.start()
    deadline.start()
    try:
        yield httpd, f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.stopping.set()
        deadline.cancel()
        httpd.shutdown()
        httpd.server_close()
        ftp.close()
        for thread in threads:
            thread.join(timeout=10)


def run_script(args, downloader, program="none"):
    env = dict(os.environ, FRAMELENS_DOWNLOADER=downloader, FRAMELENS_PROGRAM=program,
               FRAMELENS_DOWNLOAD_STALL_SECONDS=str(STALL_SECONDS),
               FRAMELENS_DOWNLOAD_CONNECT_SECONDS="5")
    env.pop("FRAMELENS_MODELS_MIRROR", None)
    return subprocess.run(["bash", str(SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=RUN_SECONDS, stdin=subprocess.DEVNULL)


# name | route | manifest bytes | check | exit | message | extra message for wget only
CASES = [
    ("endless_body_known_size", "endless", len(GOOD), "cfg", 1,
     f"scrfd.onnx: STOPPED AND DELETED: the server sent more than its {len(GOOD)} bytes", ""),
    ("ten_gib_for_a_small_entry", "huge", 3295450, "face", 1,
     "scrfd.onnx: STOPPED AND DELETED: the server sent more than its 3295450 bytes", ""),
    ("endless_body_unknown_size", "endless", "-", "cfg", 1,
     "scrfd.onnx: STOPPED AND DELETED: the server sent more than 4194304 bytes, "
     "the most a cfg file may have", ""),
    ("stall_mid_body", "stall", len(GOOD), "cfg", 1,
     f"timed out: less than 1024 bytes/s over {STALL_SECONDS}s from ", ""),
    ("redirect_to_ftp", "to-ftp", len(GOOD), "cfg", 1, "scrfd.onnx: NOT FETCHED from ",
     "refused the redirect to ftp://127.0.0.1:"),
    ("redirect_to_file", "to-file", len(GOOD), "cfg", 1, "scrfd.onnx: NOT FETCHED from ",
     "refused the redirect to file:///etc/passwd"),
    ("redirects_between_web_addresses", "hops", len(GOOD), "cfg", 0,
     "scrfd.onnx: fetched and checked", ""),
]


@pytest.mark.parametrize("downloader", DOWNLOADERS)
@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_hostile_server(tmp_path, downloader, case):
    _, route, size, check, exit_code, message, wget_message = case
    checksum = f"sha256:{GOOD_SUM}" if size == len(GOOD) else "-"
    manifest = tmp_path / "hostile.manifest"
    manifest.write_text(f"main scrfd.onnx {size} {checksum} {check} https://example.invalid/x\n")
    models = tmp_path / "models"
    with hostile_server() as (server, url):
        started = time.monotonic()
        result = run_script(["--manifest", str(manifest), "--mirror", f"{url}/{route}",
                             str(models)], downloader)
        seconds = time.monotonic() - started
        assert server.ftp_connections == 0, "a redirect to ftp:// was followed"
    assert result.returncode == exit_code, result.stderr
    assert message in result.stderr
    if downloader == "wget":
        assert wget_message in result.stderr
    assert not (models / "scrfd.onnx.part").exists() or route == "stall"
    part = models / "scrfd.onnx.part"
    assert not part.exists() or part.stat().st_size <= len(GOOD), "no more than the file is kept"
    if exit_code == 0:
        assert (models / "scrfd.onnx").read_bytes() == GOOD
    else:
        assert not (models / "scrfd.onnx").exists()
    assert seconds < RUN_SECONDS


@pytest.mark.skipif(not (SHARED / "yolov4-tiny.cfg").is_file() or not os.access(PROGRAM, os.X_OK),
                    reason=f"needs {SHARED}/yolov4-tiny.cfg and FRAMELENS_PROGRAM (the built "
                           "framelens)")
@pytest.mark.parametrize("downloader", DOWNLOADERS)
def test_another_network_under_the_name_of_yolov4_cfg_is_refused(tmp_path, downloader):
    # The built-in manifest states what cfg/yolov4.cfg must be; a mirror serving the tiny network
    # under that name passes every other check.
    models = tmp_path / "models"
    with hostile_server() as (server, url):
        result = run_script(["--mirror", f"{url}/tiny-cfg", str(models)], downloader,
                            program=PROGRAM)
    assert result.returncode == 1, result.stderr
    assert "cfg/yolov4.cfg: DELETED: the download is not the network of its manifest line: " \
           "input=608x608 expected, input 416x416 found" in result.stderr
    assert "failed: cfg/yolov4.cfg (did not match)" in result.stderr
    assert not (models / "cfg" / "yolov4.cfg").exists()
