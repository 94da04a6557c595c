"""scripts/get-models.sh against a local web server (127.0.0.1, a free port) serving copies of
the shared sample models: good, corrupt, truncated and missing files, resumed downloads, files
already in place, with curl and with wget, and the exit codes."""

import contextlib
import hashlib
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "get-models.sh"
SHARED = pathlib.Path(os.environ.get("FRAMELENS_SHARED_DIR", ROOT.parent / "shared")) / "models"
PROGRAM = os.environ.get("FRAMELENS_PROGRAM", "")
RUN_SECONDS = 120  # every run of the script ends by then, or the test fails

NEEDED = ["yolov4.cfg", "yolov4-tiny.cfg", "scrfd_2.5g_bnkps_shape640x640.onnx",
          "yolox_nano_yolov6io_416.onnx", "yolo-fastest-1.1-xl.cfg", "yolo-fastest-1.1-xl.weights"]
pytestmark = pytest.mark.skipif(
    not all((SHARED / name).is_file() for name in NEEDED) or not os.access(PROGRAM, os.X_OK),
    reason=f"needs the shared models in {SHARED} and FRAMELENS_PROGRAM (the built framelens)")

DOWNLOADERS = [d for d in ("curl", "wget") if shutil.which(d)]


def shared_bytes(name):
    return (SHARED / name).read_bytes()


class Server:
    """A web server for one folder that records each request's path and Range header."""

    def __init__(self, root, ranges):
        requests = self.requests = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(root), **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                requests.append((self.path, self.headers.get("Range")))
                wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
                target = root / self.path.lstrip("/")
                if not (ranges and wanted and target.is_file()):
                    return super().do_GET()
                data = target.read_bytes()
                start = int(wanted.group(1))
                if start >= len(data):
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(data)}")
                    self.end_headers()
                    return None
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                self.send_header("Content-Length", str(len(data) - start))
                self.end_headers()
                self.wfile.write(data[start:])
                return None

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.timeout = 5
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def paths(self):
        return [path for path, _ in self.requests]


@contextlib.contextmanager
def serving(root, ranges=False):
    server = Server(root, ranges)
    server.thread.start()
    try:
        yield server
    finally:
        server.httpd.shutdown()
        server.httpd.server_close()
        server.thread.join(timeout=10)


def put(root, name, data):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def run_script(args, downloader, env_extra=None, program=None, cwd=None):
    env = dict(os.environ, FRAMELENS_DOWNLOADER=downloader,
               FRAMELENS_PROGRAM=PROGRAM if program is None else program)
    env.pop("FRAMELENS_MODELS_MIRROR", None)
    env.update(env_extra or {})
    return subprocess.run(["bash", str(SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=RUN_SECONDS, stdin=subprocess.DEVNULL, cwd=cwd)


def manifest_line(name, data, check):
    return f"main {name} {len(data)} sha256:{hashlib.sha256(data).hexdigest()} {check} " \
           f"https://example.invalid/{name}\n"


@pytest.fixture
def mirror(tmp_path):
    root = tmp_path / "mirror"
    root.mkdir()
    return root


@pytest.mark.parametrize("downloader", DOWNLOADERS)
def test_builtin_table_fetches_good_files_reports_a_missing_one_and_then_skips(
        tmp_path, mirror, downloader):
    put(mirror, "cfg/yolov4.cfg", shared_bytes("yolov4.cfg"))
    put(mirror, "scrfd_2.5g_bnkps_shape640x640.onnx",
        shared_bytes("scrfd_2.5g_bnkps_shape640x640.onnx"))
    # A usable parking model, but not the 640x640 network the table names.
    put(mirror, "parking_lot.onnx", shared_bytes("yolox_nano_yolov6io_416.onnx"))
    put(mirror, "cfg/yolov4-tiny.cfg", shared_bytes("yolov4-tiny.cfg"))
    # yolov4.weights and yolov4-tiny.weights (245 and 23 MB) are not served.
    models = tmp_path / "models"
    with serving(mirror) as server:
        first = run_script(["--tiny", "--mirror", server.url, str(models)], downloader)
        assert first.returncode == 1, first.stderr
        for name in ("cfg/yolov4.cfg", "scrfd_2.5g_bnkps_shape640x640.onnx",
                     "cfg/yolov4-tiny.cfg"):
            assert f"{name}: fetched and checked" in first.stderr
        assert "fetching (245.8 MB) from " + server.url + "/yolov4.weights" in first.stderr
        assert "yolov4.weights: NOT FETCHED" in first.stderr
        assert "failed: yolov4.weights (not fetched) parking_lot.onnx (did not match) " \
            "yolov4-tiny.weights (not fetched)" in first.stderr
        # Files without a published checksum are checked by framelens check-models, and held
        # against the structure the table states for them.
        assert "(parking model): OK: YOLOv6 model, input 416x416" in first.stderr
        assert "parking_lot.onnx: DELETED: the download is not the network of its manifest " \
            "line: input=640x640 expected, input 416x416 found" in first.stderr
        assert "(darknet cfg): OK: darknet network, input 608x608" in first.stderr
        assert not (models / "parking_lot.onnx").exists()
        assert not list(models.rglob("*.part"))

        served = len(server.requests)
        second = run_script(["--mirror", server.url, str(models)], downloader)
        assert second.returncode == 1, second.stderr
        for name in ("cfg/yolov4.cfg", "scrfd_2.5g_bnkps_shape640x640.onnx"):
            assert f"{name}: present and checked; nothing to do" in second.stderr
        assert server.paths()[served:] == ["/yolov4.weights", "/parking_lot.onnx"]


def flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


SCRFD = "scrfd_2.5g_bnkps_shape640x640.onnx"
BAD_DOWNLOADS = [
    ("corrupt_checksummed", SCRFD, lambda: flipped(shared_bytes(SCRFD)),
     "sha256 ", "expected 4d0aa655b40bc72f9ff494ac854254a65a354865fc7b9d550ae5fe2944186754"),
    ("truncated_checksummed", SCRFD, lambda: shared_bytes(SCRFD)[:100000],
     "has 100000 bytes, expected 3295450", ""),
    ("truncated_unchecksummed", "parking_lot.onnx",
     lambda: shared_bytes("yolox_nano_yolov6io_416.onnx")[:100000],
     "its structure is not what framelens loads", "(parking model): is not an ONNX model"),
    ("wrong_model_unchecksummed", "parking_lot.onnx", lambda: shared_bytes(SCRFD),
     "its structure is not what framelens loads", "but a YOLOv6 model has one output [1, N, 85]"),
    ("unknown_layer_cfg", "cfg/yolov4.cfg",
     lambda: shared_bytes("yolov4.cfg").replace(b"[maxpool]", b"[minpool]", 1),
     "its structure is not what framelens loads", "is a layer type this loader does not know"),
]


@pytest.mark.parametrize("case", BAD_DOWNLOADS, ids=[case[0] for case in BAD_DOWNLOADS])
def test_a_download_that_does_not_match_is_deleted_and_named(tmp_path, mirror, case):
    _, name, make, reason, detail = case
    put(mirror, name, make())
    models = tmp_path / "models"
    with serving(mirror) as server:
        result = run_script(["--mirror", server.url, str(models)], DOWNLOADERS[0])
    assert result.returncode == 1, result.stderr
    assert f"{name}: DELETED: the download " in result.stderr
    assert reason in result.stderr
    assert detail in result.stderr
    assert f"{name} (did not match)" in result.stderr
    assert not (models / name).exists()
    assert not (models / (name + ".part")).exists()


def small_manifest(tmp_path):
    files = {"cfg/yolov4.cfg": (shared_bytes("yolo-fastest-1.1-xl.cfg"), "cfg"),
             "yolov4.weights": (shared_bytes("yolo-fastest-1.1-xl.weights"), "weights"),
             SCRFD: (shared_bytes(SCRFD), "face")}
    manifest = tmp_path / "models.manifest"
    manifest.write_text("# set file bytes checksum check address\n" +
                        "".join(manifest_line(name, data, check)
                                for name, (data, check) in files.items()))
    return manifest, files


@pytest.mark.parametrize("downloader", DOWNLOADERS)
def test_all_good_is_exit_0_and_a_second_run_fetches_nothing(tmp_path, mirror, downloader):
    manifest, files = small_manifest(tmp_path)
    for name, (data, _) in files.items():
        put(mirror, name, data)
    models = tmp_path / "models"
    with serving(mirror) as server:
        env = {"FRAMELENS_MODELS_MIRROR": server.url}  # the mirror from the environment
        first = run_script(["--manifest", str(manifest), str(models)], downloader, env)
        assert first.returncode == 0, first.stderr
        assert f"all 3 files are in {models} and checked" in first.stderr
        for name, (data, _) in files.items():
            assert (models / name).read_bytes() == data
        served = len(server.requests)
        second = run_script(["--manifest", str(manifest), str(models)], downloader, env)
        assert second.returncode == 0, second.stderr
        assert second.stderr.count("present and checked; nothing to do") == 3
        assert len(server.requests) == served


@pytest.mark.parametrize("downloader", DOWNLOADERS)
@pytest.mark.parametrize("ranges", [True, False], ids=["server_resumes", "server_restarts"])
def test_a_partial_download_is_resumed(tmp_path, mirror, downloader, ranges):
    manifest, files = small_manifest(tmp_path)
    weights = files["yolov4.weights"][0]
    for name, (data, _) in files.items():
        put(mirror, name, data)
    models = tmp_path / "models"
    put(models, "yolov4.weights.part", weights[:1048576])
    with serving(mirror, ranges=ranges) as server:
        result = run_script(["--manifest", str(manifest), "--mirror", server.url, str(models)],
                            downloader)
    assert result.returncode == 0, result.stderr
    assert "yolov4.weights: fetching (3.5 MB) from " in result.stderr
    assert "resuming after 1.0 MB" in result.stderr
    assert (models / "yolov4.weights").read_bytes() == weights
    assert not (models / "yolov4.weights.part").exists()
    asked = [rng for path, rng in server.requests if path == "/yolov4.weights"]
    assert asked[0] == "bytes=1048576-"
    if ranges:
        assert asked == ["bytes=1048576-"], "only the rest is fetched"


def test_without_a_checksum_or_program_files_are_kept_but_unchecked(tmp_path, mirror):
    put(mirror, "parking_lot.onnx", shared_bytes("yolox_nano_yolov6io_416.onnx"))
    manifest = tmp_path / "models.manifest"
    manifest.write_text("main parking_lot.onnx - - parking https://example.invalid/lot.onnx\n")
    models = tmp_path / "models"
    with serving(mirror) as server:
        result = run_script(["--manifest", str(manifest), "--mirror", server.url, str(models)],
                            DOWNLOADERS[0], program="none")
    assert result.returncode == 3, result.stderr
    assert "parking_lot.onnx: fetched; NOT CHECKED" in result.stderr
    assert f"framelens check-models --models {models}" in result.stderr
    assert (models / "parking_lot.onnx").is_file()


@pytest.mark.parametrize("args, env, message", [
    (["--mirror", "ftp://example.invalid/models"], {}, "expected an http:// or https:// address"),
    (["--frobnicate"], {}, "unknown option --frobnicate"),
    (["a", "b"], {}, "only one DIR"),
    ([], {"FRAMELENS_DOWNLOADER": "telnet"}, "expected curl or wget"),
], ids=["ftp_mirror", "unknown_option", "two_folders", "unknown_downloader"])
def test_usage_errors_exit_2(tmp_path, args, env, message):
    result = run_script(args, DOWNLOADERS[0], env, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not any(tmp_path.iterdir()), "nothing is created on a usage error"


@pytest.mark.parametrize("line", [
    "main ../escape.onnx - - face https://example.invalid/x",
    "main /etc/absolute.onnx - - face https://example.invalid/x",
    "main lot.onnx - md5:0123 parking https://example.invalid/x",
    "main lot.onnx - - parking file:///etc/passwd",
])
def test_manifest_lines_that_could_escape_or_mislead_are_refused(tmp_path, line):
    manifest = tmp_path / "bad.manifest"
    manifest.write_text(line + "\n")
    result = run_script(["--manifest", str(manifest), str(tmp_path / "models")], DOWNLOADERS[0])
    assert result.returncode == 2, result.stderr
    assert "manifest line not understood" in result.stderr
    assert not (tmp_path / "escape.onnx").exists()
