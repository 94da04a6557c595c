#!/usr/bin/env bash
# Performance and scale report: builds the benchmarks (Release), runs them, prints one markdown
# table of every figure (each a ratio of two measurements made in this run) and writes a plot of
# throughput against the number of cameras (PNG, gnuplot).
#
#   bench/run.sh [--quick] [--build-dir DIR] [--out DIR] [--cv-threads N]
#
#   --quick         shorter runs and fewer frames of the big network (a 2-core machine finishes in
#                   a few minutes); the figures are noisier
#   --build-dir     where to build (default: build-bench in the project)
#   --out           where the raw results, the plot and the logs go (default: <build-dir>/report)
#   --cv-threads N  cv::setNumThreads(N) in the benchmark process first, as a host may do; by
#                   default OpenCV keeps its own choice (every core)
#
# Needs the shared models and media beside the project (or FRAMELENS_SHARED_DIR), python3-numpy
# for the random yolov4 weights and gnuplot for the plot (scripts/install-deps.sh installs both).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
out=""
quick=0
cv_threads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build-dir) build="$2"; shift ;;
    --out) out="$2"; shift ;;
    --cv-threads) cv_threads=(--cv-threads "$2"); shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
shared="${FRAMELENS_SHARED_DIR:-$root/../shared}"
out="${out:-$build/report}"
mkdir -p "$out"
log="$out/run.log"
: >"$log"

step() { echo "run.sh: $*" >&2; }

step "building the benchmarks (Release) in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFRAMELENS_BUILD_APP=OFF \
         -DFRAMELENS_SHARED_DIR="$shared" &&
       cmake --build "$build" -j"$(nproc)" --target scale_bench; } >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  exit 1
fi
bench="$build/bench/scale_bench"

weights="$build/yolov4_random.weights"
if [ ! -s "$weights" ]; then
  step "generating random yolov4 weights"
  /usr/bin/python3 "$shared/tools/gen_darknet_weights.py" "$shared/models/yolov4.cfg" \
    "$weights" >>"$log" 2>&1
fi

cores="$(nproc)"
mem_available_mb="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
if [ "$quick" = 1 ]; then
  overhead_seconds=2; xl_frames=30; xl_rounds=2; xl_warmup=5; v4_frames=1; v4_rounds=1
  lock_seconds=3
else
  overhead_seconds=8; xl_frames=40; xl_rounds=7; xl_warmup=10; v4_frames=3; v4_rounds=2
  lock_seconds=8
fi
# Bare yolov4 streams hold a network each (about 0.7 GB with its buffers): as many as memory
# allows, at most eight.
v4_bare="1,2"
[ "$mem_available_mb" -ge 6000 ] && v4_bare="1,2,4"
[ "$mem_available_mb" -ge 12000 ] && [ "$quick" = 0 ] && v4_bare="1,2,4,8"

results="$out/results.tsv"
: >"$results"
run() {
  step "$*"
  "$bench" "$@" --results "$results" --yolov4-weights "$weights" "${cv_threads[@]}" >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; exit 1; }
}

run overhead --seconds "$overhead_seconds"
run throughput --model yolo-fastest --cameras 1,2,4,8 --bare 1,2,4,8 --frames "$xl_frames" \
  --warmup "$xl_warmup" --rounds "$xl_rounds"
run throughput --model yolov4 --cameras 1,2,4,8 --bare "$v4_bare" --frames "$v4_frames" \
  --warmup 1 --rounds "$v4_rounds"
instance_file="$out/instance.tsv"
: >"$instance_file"
step "memory-instance --model yolov4"
"$bench" memory-instance --model yolov4 --results "$instance_file" --yolov4-weights "$weights" \
  "${cv_threads[@]}" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; exit 1; }
instance_mb="$(awk -F'\t' '$1 == "instance" { print $2 }' "$instance_file")"
run memory --model yolov4 --cameras 16 --instance-mb "$instance_mb"
run lock --seconds "$lock_seconds" --cameras 8

# The plot: library and bare throughput against cameras (streams), one panel per network.
for model in yolo-fastest yolov4; do
  awk -F'\t' -v m="$model" '$1 == "plot" && $2 == m { print $3, $4, $5, $6 }' "$results" \
    >"$out/throughput-$model.dat"
done
plot="$out/throughput.png"
if command -v gnuplot >/dev/null; then
  gnuplot >>"$log" 2>&1 <<EOF || step "gnuplot failed; see $log"
set terminal pngcairo size 1200,500 noenhanced font "sans,10"
set output "$plot"
set multiplot layout 1,2 title "Throughput against cameras ($cores cores)"
set xlabel "cameras (bare: streams, one network each)"
set ylabel "frames per second, all cameras"
set key top left
set grid
set logscale x 2
set xrange [0.8:10]
set yrange [0:*]
set title "yolo-fastest-1.1-xl"
plot "$out/throughput-yolo-fastest.dat" using 1:2 with linespoints lw 2 title "library, shared network", \
     "" using 1:3 with linespoints dt 2 title "bare cv::dnn forwards", \
     "" using 1:(0.9*\$4) with lines dt 3 title "0.9 x best bare"
set title "yolov4 (random weights)"
plot "$out/throughput-yolov4.dat" using 1:2 with linespoints lw 2 title "library, shared network", \
     "" using 1:(\$3 > 0 ? \$3 : 1/0) with linespoints dt 2 title "bare cv::dnn forwards", \
     "" using 1:(0.9*\$4) with lines dt 3 title "0.9 x best bare"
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
echo "framelens performance report ($mode run): $cores cores, $cv_setting," \
  "instances per pool: $capacities; plot: $plot"
echo "Bare: cv::dnn forwards on a ready input blob, one network per stream, 1 to 8 streams (as many" \
  "as the cameras' calls at most). Throughput ratio: median over the rounds of the library's rate" \
  "over the same round's best bare rate."
echo
echo "| figure | measured | reference | ratio | target | met |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '$1 == "row"' "$results" | sort -t$'\t' -k2,2 |
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $3, $4, $5, $6, $7, $8 }'
