#!/usr/bin/env bash
# Performance and scale report: builds the benchmarks (Release), runs them, prints one markdown
# table of every figure (each a ratio of two measurements made in this run) and writes a plot of
# throughput against the number of cameras (PNG, gnuplot).
#
#   bench/run.sh [--quick] [--throughput-only] [--build-dir DIR] [--out DIR] [--cv-threads N]
#                [--cpus LIST]
#
#   --quick         shorter windows and fewer rounds (about 5 minutes on two cores, after the
#                   first build); the figures are noisier
#   --throughput-only  only the throughput of yolo-fastest and SCRFD (no overhead, YOLOv4,
#                   memory or lock figures)
#   --build-dir     where to build (default: build-bench in the project)
#   --out           where the raw results, the plot and the logs go (default: <build-dir>/report)
#   --cv-threads N  cv::setNumThreads(N) in the benchmark process first, as a host may do; by
#                   default OpenCV keeps its own choice (every core)
#   --cpus LIST     run the benchmarks on these cores only (taskset -c LIST, e.g. 0,1)
#
# The shared models and media are found as the tests find them: $FRAMELENS_SHARED_DIR when set,
# else the folder the build was configured with (../shared beside the project by default).
# Needs python3-numpy for the random yolov4 weights and gnuplot for the plot
# (scripts/install-deps.sh installs both).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
out=""
quick=0
throughput_only=0
cv_threads=()
cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --throughput-only) throughput_only=1 ;;
    --build-dir) build="$2"; shift ;;
    --out) out="$2"; shift ;;
    --cv-threads) cv_threads=(--cv-threads "$2"); shift ;;
    --cpus) cpus="$2"; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
out="${out:-$build/report}"
mkdir -p "$out"
log="$out/run.log"
: >"$log"

step() { echo "run.sh: $*" >&2; }

step "building the benchmarks (Release) in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFRAMELENS_BUILD_APP=OFF \
         -DFRAMELENS_BUILD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" --target scale_bench; } >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  exit 1
fi
bench="$build/bench/scale_bench"
shared="${FRAMELENS_SHARED_DIR:-$(sed -n 's/^FRAMELENS_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")}"
if [ ! -d "$shared/models" ]; then
  echo "run.sh: no shared models in '$shared' (set FRAMELENS_SHARED_DIR, or configure" \
    "-DFRAMELENS_SHARED_DIR)" >&2
  exit 2
fi
launch=()
cores="$(nproc)"
if [ -n "$cpus" ]; then
  launch=(taskset -c "$cpus")
  cores="$(taskset -c "$cpus" nproc)"
fi

weights="$build/yolov4_random.weights"
if [ ! -s "$weights" ]; then
  step "generating random yolov4 weights"
  /usr/bin/python3 "$shared/tools/gen_darknet_weights.py" "$shared/models/yolov4.cfg" \
    "$weights" >>"$log" 2>&1
fi

mem_available_mb="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
if [ "$quick" = 1 ]; then
  overhead_seconds=2; window=1.5; rounds=2; warmup=2; v4_window=8; lock_seconds=3
else
  overhead_seconds=8; window=3; rounds=5; warmup=2; v4_window=15; lock_seconds=8
fi
# Camera counts: 1, 2, 4, 8, 14 and twice the cores.
counts="$(printf '%s\n' 1 2 4 8 14 $((2 * cores)) | sort -n -u | paste -sd, -)"
# Bare yolov4 streams hold a network each (about 0.7 GB with its buffers): as many as memory
# allows, at most eight.
v4_counts="1,2"
[ "$mem_available_mb" -ge 6000 ] && v4_counts="1,2,4"
[ "$mem_available_mb" -ge 12000 ] && [ "$quick" = 0 ] && v4_counts="1,2,4,8"

results="$out/results.tsv"
: >"$results"
run() {
  step "$*"
  "${launch[@]}" "$bench" "$@" --results "$results" --yolov4-weights "$weights" "${cv_threads[@]}" \
    >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; exit 1; }
}

[ "$throughput_only" = 1 ] || run overhead --seconds "$overhead_seconds"
for model in yolo-fastest scrfd; do
  run throughput --model "$model" --cameras "$counts" --window "$window" --warmup "$warmup" \
    --rounds "$rounds"
done
if [ "$throughput_only" = 0 ]; then
  run throughput --model yolov4 --cameras "$v4_counts" --window "$v4_window" --warmup 1 --rounds 1
  instance_file="$out/instance.tsv"
  : >"$instance_file"
  step "memory-instance --model yolov4"
  "${launch[@]}" "$bench" memory-instance --model yolov4 --results "$instance_file" \
    --yolov4-weights "$weights" "${cv_threads[@]}" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; exit 1; }
  instance_mb="$(awk -F'\t' '$1 == "instance" { print $2 }' "$instance_file")"
  run memory --model yolov4 --cameras 16 --instance-mb "$instance_mb"
  run lock --seconds "$lock_seconds" --cameras 8
fi

# The plot: library and bare throughput against cameras (streams), one panel per network.
plotted="yolo-fastest scrfd"
[ "$throughput_only" = 1 ] || plotted="$plotted yolov4"
panels="$(wc -w <<<"$plotted")"
for model in $plotted; do
  awk -F'\t' -v m="$model" '$1 == "plot" && $2 == m { print $3, $4, $5, $6 }' "$results" \
    >"$out/throughput-$model.dat"
done
plot="$out/throughput.png"
if command -v gnuplot >/dev/null; then
  gnuplot >>"$log" 2>&1 <<EOF || step "gnuplot failed; see $log"
set terminal pngcairo size $((500 * panels)),450 noenhanced font "sans,10"
set output "$plot"
set multiplot layout 1,$panels title "Throughput against cameras ($cores cores)"
set xlabel "cameras (bare: as many streams, one network each)"
set ylabel "frames per second, all cameras"
set key top left
set grid
set logscale x 2
set yrange [0:*]
do for [m in "$plotted"] {
  set title m
  plot "$out/throughput-".m.".dat" using 1:2 with linespoints lw 2 title "library, shared network", \
       "" using 1:3 with linespoints dt 2 title "bare cv::dnn forwards", \
       "" using 1:(0.97*\$3) with lines dt 3 title "0.97 x bare"
}
unset multiplot
EOF
else
  step "gnuplot not found: no plot (scripts/install-deps.sh installs gnuplot-nox)"
fi

cv_setting="OpenCV's default thread count"
[ ${#cv_threads[@]} -gt 0 ] && cv_setting="cv::setNumThreads(${cv_threads[1]})"
mode="full"
[ "$quick" = 1 ] && mode="quick"
echo
capacities="$(awk -F'\t' '$1 == "capacity" { printf "%s%s %s", sep, $2, $3; sep = ", " }' "$results")"
echo "framelens performance report ($mode run): $cores cores${cpus:+ (taskset -c $cpus)}, $cv_setting," \
  "instances per pool: $capacities; plot: $plot"
echo "Throughput: N cameras calling as fast as they can against N bare cv::dnn streams (a network" \
  "each, forwards on a ready input blob), frames counted over a fixed window through which" \
  "every stream calls (a call at an edge by its share inside), the warm-up before it, library" \
  "and bare alternating within each round; ratio: median over the rounds (range in the" \
  "figure), with the fewest and most calls of one camera and of one bare stream in a window."
echo
echo "| figure | measured | reference | ratio | target | met |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '$1 == "row"' "$results" | sort -t$'\t' -k2,2 |
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $3, $4, $5, $6, $7, $8 }'
