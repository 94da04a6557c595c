#!/usr/bin/env python3
"""Runs the Linux framelens program and framelens.exe (under Wine) on every shared medium with
objects, faces and parking lots, and checks that their records are the same: every line of
results.jsonl apart from the times, and every face snapshot's JPEG bytes.

A video's frames reach the two programs decoded differently: the Linux program reads video
files with FFmpeg, whose JPEG decoder rounds otherwise than libjpeg-turbo, and the Windows build
(without FFmpeg) with OpenCV's own MJPEG AVI reader and libjpeg-turbo. So each video is also
written out as a folder of PNG frames (decoded by OpenCV's MJPEG reader, as on Windows), which
must give the same records on both; the video's own run is compared and its difference
reported, with the largest difference between the two decoders' pixels, without failing."""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys

# Fields that depend on the run, not on the analysis (an image's time_ms is the time since the
# camera started; a video's equals its timestamp_ms, which is compared).
RUN_FIELDS = ("wall_time", "times_ms", "time_ms")


def model_args(shared):
    models = shared / "models"
    return ["--yolo-cfg", models / "yolo-fastest-1.1-xl.cfg",
            "--yolo-weights", models / "yolo-fastest-1.1-xl.weights",
            "--face-model", models / "scrfd_2.5g_bnkps_shape640x640.onnx",
            "--parking-model", models / "yolox_nano_yolov6io_416.onnx"]


def in_wine(path):
    """The path as a Windows program under Wine names it: the build machine's root is Z:."""
    return "Z:" + str(pathlib.Path(path).resolve())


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


def frames_folder(video, folder):
    """The video's frames as PNG files, decoded by OpenCV's MJPEG AVI reader."""
    import cv2
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    capture = cv2.VideoCapture(str(video), cv2.CAP_OPENCV_MJPEG)
    count = 0
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        cv2.imwrite(str(folder / f"frame{count:06d}.png"), frame)
        count += 1
    if count == 0:
        sys.exit(f"compare-records: OpenCV's MJPEG reader reads no frame of {video}")
    return folder


def decoder_difference(video):
    """The largest difference of a pixel of the first frame between FFmpeg and libjpeg-turbo."""
    import cv2
    import numpy
    _, ffmpeg = cv2.VideoCapture(str(video), cv2.CAP_FFMPEG).read()
    _, mjpeg = cv2.VideoCapture(str(video), cv2.CAP_OPENCV_MJPEG).read()
    return int(numpy.abs(ffmpeg.astype(int) - mjpeg.astype(int)).max())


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
    args.work.mkdir(parents=True, exist_ok=True)
    analyses = ["--objects", "--faces", "--parking"]
    failed = False
    videos = [m for m in media if m.suffix.lower() in (".avi", ".mp4")]
    for video in videos:
        media.append(frames_folder(video, args.work / (video.stem + "-frames")))
    for medium in media:
        base = args.work / (medium.name + "-runs")
        runs = {}
        run([args.linux.resolve()] + model_args(args.shared) + analyses +
            ["--out", base / "linux", medium], base / "linux", dict(os.environ))
        # Windows paths, since the Windows program takes a leading "/" for an option's.
        windows_models = [in_wine(a) if isinstance(a, pathlib.Path) else a
                          for a in model_args(args.shared)]
        run(["wine", args.windows.resolve()] + windows_models + analyses +
            ["--out", in_wine(base / "windows"), in_wine(medium)], base / "windows",
            dict(os.environ))
        runs["linux"] = records(base / "linux")
        runs["windows"] = records(base / "windows")
        lines, snapshots = runs["linux"]
        summary = ", ".join(f"{n} {kind}" for kind, n in counts(lines).items())
        difference = first_difference(lines, runs["windows"][0])
        if difference is None and snapshots != runs["windows"][1]:
            difference = "the face snapshots' JPEG bytes differ"
        if difference and medium in videos:
            print(f"compare-records: {medium.name}: differs, as its decoders do (largest pixel "
                  f"difference {decoder_difference(medium)}): {difference}")
        elif difference:
            failed = True
            print(f"compare-records: {medium.name}: DIFFERENT ({difference})")
        else:
            print(f"compare-records: {medium.name}: same records ({len(lines)} frames; {summary};"
                  f" {len(snapshots)} snapshots byte for byte)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
