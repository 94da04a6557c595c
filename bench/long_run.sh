#!/usr/bin/env bash
# Long run of the framelens program: N frames (10000 unless given) of a looping video with every
# analysis on, while the program's resident memory (VmRSS) and open file descriptors are sampled
# once a second. After a warm-up (the first tenth of the frames, at least 20 s), resident memory
# must grow by less than 2 MB and the descriptor count must not grow; the figures are printed as
# a markdown table and the script exits non-zero when either bound is broken.
#
#   bench/long_run.sh [N]
#
# Environment: BUILD_DIR (default build), SHARED_DIR (default ../shared next to the
# repository), SKIP_BUILD=1 to use the program as built, KEEP_OUT=1 to keep the output.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
frames=${1:-10000}
build_dir=${BUILD_DIR:-$repo_root/build}
SHARED_DIR=${SHARED_DIR:-$repo_root/../shared}
models=$SHARED_DIR/models
video=$SHARED_DIR/media/faces_walking_intel_mjpg.avi
warmup_frames=${WARMUP_FRAMES:-$((frames / 10))}
warmup_seconds=${WARMUP_SECONDS:-20}
rss_limit_kb=2048

if ! [[ $frames =~ ^[0-9]+$ ]] || ((frames < 1)); then
  echo "long_run.sh: N must be a positive number of frames, not '$frames'" >&2
  exit 2
fi
for file in "$video" "$models/yolo-fastest-1.1-xl.cfg" "$models/yolo-fastest-1.1-xl.weights" \
  "$models/scrfd_2.5g_bnkps_shape640x640.onnx" "$models/yolox_nano_yolov6io_416.onnx"; do
  [[ -f $file ]] || { echo "long_run.sh: missing $file (set SHARED_DIR)" >&2; exit 2; }
done

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j8 --target framelens >/dev/null
fi
program=$build_dir/framelens
[[ -x $program ]] || { echo "long_run.sh: no program at $program" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/framelens-long-run.XXXXXX")
cleanup() {
  if [[ -n ${pid:-} ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  if [[ ${KEEP_OUT:-0} != 1 ]]; then rm -rf "$work"; else echo "output kept in $work" >&2; fi
}
trap cleanup EXIT

"$program" --loop --max-frames "$frames" \
  --objects --track --faces --track-faces --parking \
  --yolo-cfg "$models/yolo-fastest-1.1-xl.cfg" --yolo-weights "$models/yolo-fastest-1.1-xl.weights" \
  --face-model "$models/scrfd_2.5g_bnkps_shape640x640.onnx" \
  --parking-model "$models/yolox_nano_yolov6io_416.onnx" \
  --out "$work/out" "$video" >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
start=$(date +%s)

# One line a second: seconds since start, frames written so far, VmRSS in kB, open descriptors.
samples=$work/samples.tsv
: >"$samples"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true)
  done_frames=0
  [[ -f $work/out/results.jsonl ]] && done_frames=$(wc -l <"$work/out/results.jsonl")
  if [[ -n $rss && $fds -gt 0 ]]; then
    printf '%s\t%s\t%s\t%s\n' "$(($(date +%s) - start))" "$done_frames" "$rss" "$fds" >>"$samples"
  fi
  sleep 1
done
status=0
wait "$pid" || status=$?
pid=
elapsed=$(($(date +%s) - start))
if ((status != 0)); then
  echo "long_run.sh: framelens ended with exit code $status" >&2
  tail -n 20 "$work/stderr.log" >&2
  exit 1
fi
analysed=$(wc -l <"$work/out/results.jsonl")

# The warm-up ends at the first sample that is past both the warm-up frames and seconds; the
# last sample taken stands for the end of the run. Descriptors are compared by their floor (the
# fewest open over the first and over the last ten samples after warm-up): a snapshot file being
# written when a sample is taken is open for a moment only, a leaked one stays and lifts the floor.
awk -F'\t' -v wf="$warmup_frames" -v ws="$warmup_seconds" -v limit="$rss_limit_kb" \
  -v frames="$analysed" -v elapsed="$elapsed" '
  !warm && $2 >= wf && $1 >= ws { warm = 1; t0 = $1; f0 = $2; rss0 = $3; fdmin = $4; fdmax = $4 }
  warm { n++; t[n] = $1; f[n] = $2; rss[n] = $3; fd[n] = $4
         if ($4 < fdmin) fdmin = $4; if ($4 > fdmax) fdmax = $4; if ($3 > rssmax) rssmax = $3 }
  END {
    if (!warm || n < 2) {
      print "long_run.sh: the run ended before its warm-up did; give more frames" > "/dev/stderr"
      exit 3
    }
    k = n < 10 ? n : 10
    first = fd[1]; last = fd[n]
    for (i = 1; i <= k; i++) { if (fd[i] < first) first = fd[i]; if (fd[n - i + 1] < last) last = fd[n - i + 1] }
    growth = rss[n] - rss0
    printf "| figure | value |\n|---|---|\n"
    printf "| frames analysed | %d in %d s |\n", frames, elapsed
    printf "| warm-up end | %d s, frame %d |\n", t0, f0
    printf "| samples after warm-up | %d |\n", n
    printf "| VmRSS at warm-up end | %d kB |\n", rss0
    printf "| VmRSS final (last sample, %d s, frame %d) | %d kB |\n", t[n], f[n], rss[n]
    printf "| VmRSS max after warm-up | %d kB |\n", rssmax
    printf "| VmRSS growth | %+d kB (limit < %d kB) |\n", growth, limit
    printf "| open fds after warm-up | min %d, max %d |\n", fdmin, fdmax
    printf "| fd floor, first / last %d samples | %d / %d |\n", k, first, last
    printf "| fd growth | %+d |\n", last - first
    bad = 0
    if (growth >= limit) { print "FAIL: resident memory grew by " growth " kB" > "/dev/stderr"; bad = 1 }
    if (last > first) { print "FAIL: open file descriptors grew by " last - first > "/dev/stderr"; bad = 1 }
    exit bad
  }' "$samples"
