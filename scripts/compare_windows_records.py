#!/usr/bin/env python3
"""Runs the Linux framelens program and framelens.exe (under Wine) on every shared medium with
objects, faces and parking lots, and checks that their records are the same: every line of
results.jsonl apart from the times, and every face snapshot's JPEG bytes.

Both read videos with OpenCV's own MJPEG AVI reader (Linux's OpenCV would otherwise decode them
with FFmpeg, whose JPEG decoder rounds differently from libjpeg-turbo); the run with Linux's
default reader is compared too and its differences reported, not failed on."""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys

# Fields that depend on the run, not on the analysis.
RUN_FIELDS = ("wall_time", "times_ms")


def model_args(shared):
    models = shared / "models"
    return ["--yolo-cfg", models / "yolo-fastest-1.1-xl.cfg",
            "--yolo-weights", models / "yolo-fastest-1.1-xl.weights",
            "--face-model", models / "scrfd_2.5g_bnkps_shape640x640.onnx",
            "--parking-model", models / "yolox_nano_yolov6io_416.onnx"]


def run(command, out, env):
    if out.exists():
        shutil.rmtree(out)
    result = subprocess.run([str(part) for part in command], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"compare-records: {' '.join(map(str, command))} exited with "
                 f"{result.returncode}:\n{result.stderr}")


def records(out):
    """results.jsonl without the run's times, file names without their folders; snapshots."""
    lines = []
    for text in (out / "results.jsonl").read_text().splitlines():
        line = json.loads(text)
        for field in RUN_FIELDS:
            line.pop(field, None)
        if "file" in line:
            line["file"] = line["file"].replace("\\", "/").rsplit("/", 1)[-1]
        for face in line.get("faces", []):
            if "file" in face:
                face["file"] = face["file"].replace("\\", "/").rsplit("/", 1)[-1]
        lines.append(line)
    snapshots = {}
    if (out / "snapshots").is_dir():
        snapshots = {p.name: p.read_bytes() for p in (out / "snapshots").iterdir()}
    return lines, snapshots


def first_difference(a, b):
    if len(a) != len(b):
        return f"{len(a)} lines against {len(b)}"
    for number, (left, right) in enumerate(zip(a, b), 1):
        if left != right:
            for key in sorted(set(left) | set(right)):
                if left.get(key) != right.get(key):
                    return (f"line {number}, {key}: {json.dumps(left.get(key))[:300]} against "
                            f"{json.dumps(right.get(key))[:300]}")
    return None


def counts(lines):
    return {kind: sum(len(line.get(kind, [])) for line in lines)
            for kind in ("objects", "faces", "vehicles")}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--shared", type=pathlib.Path, required=True)
    parser.add_argument("--linux", type=pathlib.Path, required=True)
    parser.add_argument("--windows", type=pathlib.Path, required=True)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    args = parser.parse_args()
    media = sorted(p for p in (args.shared / "media").iterdir()
                   if p.suffix.lower() in (".jpg", ".jpeg", ".png", ".avi", ".mp4"))
    analyses = ["--objects", "--faces", "--parking"]
    linux_default_env = dict(os.environ)
    linux_mjpeg_env = dict(os.environ, OPENCV_VIDEOIO_PRIORITY_LIST="CV_MJPEG")
    failed = False
    for medium in media:
        base = args.work / medium.stem
        runs = {}
        run([args.linux.resolve()] + model_args(args.shared) + analyses +
            ["--out", base / "linux", medium], base / "linux", linux_mjpeg_env)
        run(["wine", args.windows.resolve()] + model_args(args.shared) + analyses +
            ["--out", base / "windows", medium], base / "windows", dict(os.environ))
        runs["linux"] = records(base / "linux")
        runs["windows"] = records(base / "windows")
        lines, snapshots = runs["linux"]
        summary = ", ".join(f"{n} {kind}" for kind, n in counts(lines).items())
        difference = first_difference(lines, runs["windows"][0])
        if difference is None and snapshots != runs["windows"][1]:
            difference = "the face snapshots' JPEG bytes differ"
        if difference:
            failed = True
            print(f"compare-records: {medium.name}: DIFFERENT ({difference})")
        else:
            print(f"compare-records: {medium.name}: same records ({len(lines)} frames; {summary};"
                  f" {len(snapshots)} snapshots byte for byte)")
        if medium.suffix.lower() == ".avi":
            run([args.linux.resolve()] + model_args(args.shared) + analyses +
                ["--out", base / "linux-ffmpeg", medium], base / "linux-ffmpeg", linux_default_env)
            ffmpeg_lines, _ = records(base / "linux-ffmpeg")
            other = first_difference(ffmpeg_lines, runs["windows"][0])
            print(f"compare-records: {medium.name} read by Linux's default reader (FFmpeg): " +
                  ("the same records" if other is None else
                   f"differs ({other}); FFmpeg's JPEG decoder is not libjpeg-turbo"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
