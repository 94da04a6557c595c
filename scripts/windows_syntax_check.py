#!/usr/bin/env python3
"""Compiles every source of a configured build for 64-bit Windows with mingw-w64, syntax only.

Reads the build's compile_commands.json, keeps each file's own definitions and include folders,
and hands them to the mingw-w64 compiler with _WIN32 in force. Only the third-party headers the
project uses are visible (through a folder of links), so a POSIX header that Windows lacks, such
as <dlfcn.h> or <sys/wait.h>, fails here as it would there.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

# Header folders of the libraries the project builds against, as Debian installs them.
THIRD_PARTY = ["opencv4", "gtest", "gmock", "benchmark", "CLI", "nlohmann", "pybind11"]
# Single headers: libmosquitto's and XNNPACK's with pthreadpool's (they build for Windows too,
# e.g. vcpkg's mosquitto and xnnpack).
THIRD_PARTY_FILES = ["mosquitto.h", "mqtt_protocol.h", "xnnpack.h", "pthreadpool.h"]


def windows_flags(command, include_root):
    args = shlex.split(command)
    kept = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in ("-I", "-isystem", "-D") and i + 1 < len(args):
            kept += [arg, args[i + 1]]
            i += 2
            continue
        if arg.startswith(("-I", "-D")) or arg.startswith("-std="):
            kept.append(arg)
        i += 1
    # Linux header folders are replaced by the folder of links to the project's libraries.
    out = []
    i = 0
    while i < len(kept):
        if kept[i] == "-isystem":
            path = kept[i + 1]
            if not path.startswith("/usr/include"):
                out += ["-isystem", path]
            i += 2
            continue
        if kept[i].startswith("-I/usr/include"):
            i += 1
            continue
        out.append(kept[i])
        i += 1
    out += ["-isystem", os.path.join(include_root, "opencv4"), "-isystem", include_root]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build_dir")
    parser.add_argument("--compiler", default="x86_64-w64-mingw32-g++-posix")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--skip", action="append", default=[],
                        help="path fragment of sources not meant for Windows (repeatable)")
    options = parser.parse_args()

    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    with tempfile.TemporaryDirectory(prefix="framelens-wincheck-") as include_root:
        for name in THIRD_PARTY:
            if os.path.isdir(os.path.join("/usr/include", name)):
                os.symlink(os.path.join("/usr/include", name), os.path.join(include_root, name))
        for name in THIRD_PARTY_FILES:
            if os.path.isfile(os.path.join("/usr/include", name)):
                os.symlink(os.path.join("/usr/include", name), os.path.join(include_root, name))
        python_include = subprocess.run(
            ["python3", "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
            capture_output=True, text=True).stdout.strip()
        if python_include:
            os.symlink(python_include, os.path.join(include_root, "python3"))

        jobs = []
        for entry in entries:
            source = entry["file"]
            if any(fragment in source for fragment in options.skip):
                continue
            flags = windows_flags(entry.get("command") or shlex.join(entry["arguments"]),
                                  include_root)
            if "python" in source and python_include:
                flags += ["-isystem", os.path.join(include_root, "python3")]
            jobs.append((source, [options.compiler, "-fsyntax-only", "-Wall", "-Wextra",
                                  "-Wno-unknown-pragmas", *flags, source]))

        def compile_one(job):
            source, command = job
            result = subprocess.run(command, capture_output=True, text=True)
            return source, result.returncode, result.stderr

        failures = 0
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            for source, code, stderr in pool.map(compile_one, jobs):
                if code != 0:
                    failures += 1
                    print(f"FAILED {source}\n{stderr}", file=sys.stderr)
        print(f"windows syntax check: {len(jobs) - failures} passed, {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
