#!/usr/bin/env bash
# Sets up, builds and runs the main job: framelens on Debian's opencv-doc sample vtest.avi
# (pedestrians), tracking objects, and capturing faces when a face model is at hand.
#
#   bash scripts/run-demo.sh [MODELS_DIR] [more framelens options]
#
# MODELS_DIR (or $FRAMELENS_MODELS) holds cfg/yolov4.cfg and yolov4.weights, and optionally
# scrfd_2.5g_bnkps_shape640x640.onnx. Without it the small sample models of ../shared/models
# (or $FRAMELENS_SHARED_DIR/models) are used when present: yolo-fastest-1.1-xl in place of
# YOLOv4, and SCRFD. Results go to $OUT_DIR (default out-demo/).
set -euo pipefail
cd "$(dirname "$0")/.."

models=${FRAMELENS_MODELS:-}
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  models=$1
  shift
fi
build_dir=${BUILD_DIR:-build}
out_dir=${OUT_DIR:-out-demo}
video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
shared_models=${FRAMELENS_SHARED_DIR:-../shared}/models
face_name=scrfd_2.5g_bnkps_shape640x640.onnx

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" -j"$(nproc)" --target framelens_app

if [ ! -f "$video" ]; then
  echo "run-demo: $video is missing; it comes with Debian's opencv-doc package" >&2
  exit 2
fi

args=()
if [ -n "$models" ]; then
  missing=()
  for file in cfg/yolov4.cfg yolov4.weights; do
    [ -f "$models/$file" ] || missing+=("$models/$file")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "run-demo: the models folder $models lacks: ${missing[*]}" >&2
    echo "run-demo: it must hold cfg/yolov4.cfg and yolov4.weights (and, for faces, $face_name)" >&2
    echo "run-demo: bash scripts/get-models.sh $models downloads and checks them" >&2
    exit 2
  fi
  args+=(--models "$models" --track)
  if [ -f "$models/$face_name" ]; then
    args+=(--track-faces)
  else
    echo "run-demo: no $models/$face_name: faces are not captured" >&2
  fi
elif [ -f "$shared_models/yolo-fastest-1.1-xl.cfg" ] &&
  [ -f "$shared_models/yolo-fastest-1.1-xl.weights" ]; then
  echo "run-demo: using the sample models of $shared_models (yolo-fastest-1.1-xl as YOLOv4)" >&2
  args+=(--yolo-cfg "$shared_models/yolo-fastest-1.1-xl.cfg"
    --yolo-weights "$shared_models/yolo-fastest-1.1-xl.weights" --track)
  if [ -f "$shared_models/$face_name" ]; then
    args+=(--face-model "$shared_models/$face_name" --track-faces)
  fi
else
  cat >&2 <<EOF
run-demo: no models found. framelens detects objects with a darknet YOLOv4 network; give a
folder holding
  cfg/yolov4.cfg and yolov4.weights            (objects; any darknet cfg/weights pair will do)
  $face_name   (faces, optional)
as   bash scripts/run-demo.sh MODELS_DIR   (or FRAMELENS_MODELS=MODELS_DIR).
Looked for the sample models yolo-fastest-1.1-xl.cfg and .weights in $shared_models.
bash scripts/get-models.sh models   downloads and checks the real files into models/
(see docs/models.md, "Getting the models").
EOF
  exit 2
fi

exec "$build_dir/framelens" "${args[@]}" --annotate --out "$out_dir" "$@" "$video"
