#!/usr/bin/env bash
# Downloads the models framelens loads into DIR (default: models/) under the names the library
# and `framelens --models DIR` expect, and checks each one before it is kept.
#
#   scripts/get-models.sh [--tiny] [--mirror URL] [--manifest FILE] [--program PATH] [DIR]
#
# Each file below has its published address and, where one is published, its size and checksum.
# A file that is present and matches is left alone; a partial download (NAME.part) is resumed;
# a download that does not match is deleted and named. Files without a published checksum are
# checked for their size (where known) and their structure with `framelens check-models`.
#
# Exit codes: 0 every file is in place and checked; 1 some file could not be fetched or did not
# match (each is named); 2 a usage error, or neither curl nor wget is there; 3 every file is in
# place but some could not be checked (no checksum published and no framelens program to check
# their structure).
set -uo pipefail

# set | file (under DIR) | bytes (- unknown) | checksum (sha256:/sha1:, - unpublished) | check | address
#
# cfg/yolov4.cfg: the darknet project's file at a fixed commit; no checksum is published for it,
#   so its structure is checked (608x608 input, three [yolo] layers; its plan needs exactly the
#   257,717,640 bytes of yolov4.weights).
# yolov4.weights, yolov4-tiny.weights: the darknet release files, with the SHA-1 sums OpenCV's
#   test data records for them (opencv_extra testdata/dnn/download_models.py); no SHA-256 is
#   published.
# cfg/yolov4-tiny.cfg: the darknet file at a fixed commit; the SHA-256 of a copy whose SHA-1
#   equals the one OpenCV's samples record for this address.
# scrfd_2.5g_bnkps_shape640x640.onnx: InsightFace's SCRFD-2.5G with keypoints, exported to ONNX
#   at 640x640 and published in namdvt/SCRFD_FaceDetection_TensorRT (models/); the sum is that of
#   the copy this project tests with, taken from there. docs/models.md says how to export it
#   yourself.
# parking_lot.onnx: the YOLOv6-N ONNX export the YOLOv6 project publishes with its 0.2.0 release
#   (deploy/ONNX/README.md); no checksum is published, so its structure is checked.
readonly BUILTIN_MANIFEST='
main cfg/yolov4.cfg - - cfg https://raw.githubusercontent.com/AlexeyAB/darknet/0faed3e60e52f742bbef43b83f6be51dd30f373e/cfg/yolov4.cfg
main yolov4.weights 257717640 sha1:0143deb6c46fcc7f74dd35bf3c14edc3784e99ee weights https://github.com/AlexeyAB/darknet/releases/download/darknet_yolo_v3_optimal/yolov4.weights
main scrfd_2.5g_bnkps_shape640x640.onnx 3295450 sha256:4d0aa655b40bc72f9ff494ac854254a65a354865fc7b9d550ae5fe2944186754 face https://raw.githubusercontent.com/namdvt/SCRFD_FaceDetection_TensorRT/77dfe174f0aee968938b65474318795fa778357f/models/scrfd_2.5g_bnkps_shape640x640.onnx
main parking_lot.onnx - - parking https://github.com/meituan/YOLOv6/releases/download/0.2.0/yolov6n.onnx
tiny cfg/yolov4-tiny.cfg 3231 sha256:f858e3724962eedf3ac44e3b6cb3f0c3d9ed067c306bb831f539c578b924c90e cfg https://raw.githubusercontent.com/AlexeyAB/darknet/0faed3e60e52f742bbef43b83f6be51dd30f373e/cfg/yolov4-tiny.cfg
tiny yolov4-tiny.weights - sha1:451caaab22fb9831aa1a5ee9b5ba74a35ffa5dcb weights https://github.com/AlexeyAB/darknet/releases/download/darknet_yolo_v4_pre/yolov4-tiny.weights
'

usage() {
  cat <<'EOF'
usage: scripts/get-models.sh [--tiny] [--mirror URL] [--manifest FILE] [--program PATH] [DIR]

Downloads cfg/yolov4.cfg, yolov4.weights, scrfd_2.5g_bnkps_shape640x640.onnx and
parking_lot.onnx into DIR (default: models/), checking each one.

  --tiny           also fetch cfg/yolov4-tiny.cfg and yolov4-tiny.weights
  --mirror URL     fetch the same file names from URL/<file> instead of their published
                   addresses (also $FRAMELENS_MODELS_MIRROR); the checks stay the same
  --manifest FILE  read the list of files from FILE instead of the built-in one (lines of:
                   set file bytes checksum check address, '-' for unknown; see the script)
  --program PATH   the framelens program that checks files without a published checksum
                   (default: $FRAMELENS_PROGRAM, build/framelens of this checkout, or framelens
                   on PATH); "none" checks checksums and sizes only
  --help           show this text

Uses curl, or wget when curl is missing ($FRAMELENS_DOWNLOADER=curl|wget chooses).
Exit codes: 0 all in place and checked, 1 some file missing or not matching, 2 usage error
or no downloader, 3 all in place but some could not be checked.
EOF
}

say() { printf 'get-models: %s\n' "$*" >&2; }

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest_dir=""
want_tiny=0
mirror=${FRAMELENS_MODELS_MIRROR:-}
manifest_file=""
program=${FRAMELENS_PROGRAM:-}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --tiny) want_tiny=1; shift ;;
    --mirror) [[ $# -ge 2 ]] || { say "--mirror needs a URL"; exit 2; }; mirror=$2; shift 2 ;;
    --mirror=*) mirror=${1#--mirror=}; shift ;;
    --manifest) [[ $# -ge 2 ]] || { say "--manifest needs a file"; exit 2; }; manifest_file=$2; shift 2 ;;
    --manifest=*) manifest_file=${1#--manifest=}; shift ;;
    --program) [[ $# -ge 2 ]] || { say "--program needs a path"; exit 2; }; program=$2; shift 2 ;;
    --program=*) program=${1#--program=}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) say "unknown option $1"; usage >&2; exit 2 ;;
    *) [[ -z "$dest_dir" ]] || { say "only one DIR, got $dest_dir and $1"; exit 2; }; dest_dir=$1; shift ;;
  esac
done
dest_dir=${dest_dir:-models}

# Only web addresses are fetched; anything else in a mirror or manifest is refused.
valid_address() { [[ "$1" =~ ^https?://[^[:space:]]+$ ]]; }
# Files stay inside DIR: relative names of plain components only.
valid_name() {
  [[ "$1" =~ ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$ ]] && [[ "/$1/" != *"/../"* ]] && [[ "/$1/" != *"/./"* ]]
}

if [[ -n "$mirror" ]]; then
  mirror=${mirror%/}
  valid_address "$mirror" || { say "mirror $mirror: expected an http:// or https:// address"; exit 2; }
fi

if [[ -n "$manifest_file" ]]; then
  [[ -r "$manifest_file" ]] || { say "cannot read the manifest $manifest_file"; exit 2; }
  manifest=$(cat "$manifest_file")
else
  manifest=$BUILTIN_MANIFEST
fi

downloader=${FRAMELENS_DOWNLOADER:-}
if [[ -z "$downloader" ]]; then
  if command -v curl >/dev/null 2>&1; then downloader=curl
  elif command -v wget >/dev/null 2>&1; then downloader=wget
  fi
fi
case "$downloader" in
  curl|wget) command -v "$downloader" >/dev/null 2>&1 || { say "$downloader is not installed"; exit 2; } ;;
  "") say "neither curl nor wget is installed (e.g. apt-get install curl)"; exit 2 ;;
  *) say "FRAMELENS_DOWNLOADER=$downloader: expected curl or wget"; exit 2 ;;
esac

if [[ "$program" == none ]]; then
  program=""
elif [[ -z "$program" ]]; then
  if [[ -x "$repo_dir/build/framelens" ]]; then program=$repo_dir/build/framelens
  elif command -v framelens >/dev/null 2>&1; then program=$(command -v framelens)
  fi
elif [[ ! -x "$program" ]]; then
  say "--program $program: not an executable file"; exit 2
fi

if command -v sha256sum >/dev/null 2>&1; then
  sum_of() { case "$1" in sha256) sha256sum "$2" ;; sha1) sha1sum "$2" ;; esac | cut -d' ' -f1; }
else
  sum_of() { case "$1" in sha256) shasum -a 256 "$2" ;; sha1) shasum -a 1 "$2" ;; esac | cut -d' ' -f1; }
fi
size_of() { wc -c <"$1" | tr -d ' '; }
human_size() {
  if [[ "$1" == - ]]; then echo "size not published"
  else awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%.1f MB", b / 1048576; else printf "%.1f kB", b / 1024 }'
  fi
}

# Fetches address into part, resuming what part already holds. Returns the downloader's status.
fetch() {
  local address=$1 part=$2 status
  if [[ $downloader == curl ]]; then
    local progress=(--silent --show-error)
    [[ -t 2 ]] && progress=(--progress-bar)
    curl --fail --location --proto '=http,https' --proto-redir '=http,https' --retry 2 \
      --connect-timeout 30 "${progress[@]}" --continue-at - --output "$part" --url "$address"
    status=$?
    if [[ $status -eq 33 ]]; then
      # The server does not resume (no byte ranges): start again from nothing.
      rm -f -- "$part"
      curl --fail --location --proto '=http,https' --proto-redir '=http,https' --retry 2 \
        --connect-timeout 30 "${progress[@]}" --output "$part" --url "$address"
      status=$?
    fi
  else
    local progress=(--no-verbose)
    [[ -t 2 ]] && progress=(--quiet --show-progress)
    wget "${progress[@]}" --tries=3 --timeout=30 --continue --output-document="$part" -- "$address"
    status=$?
  fi
  return $status
}

# Checks a file (named name in DIR) with `framelens check-models`; prints its line.
# Returns 0 usable, 1 not, 2 not checked.
structure_check() {
  local path=$1 name=$2 check=$3 args=()
  [[ -n "$program" ]] || return 2
  case "$check" in
    cfg) args=(--yolo-cfg "$path") ;;
    weights)
      # A weights file is held against the cfg of the same name: X.weights and cfg/X.cfg.
      local cfg="$dest_dir/cfg/$(basename "${name%.weights}").cfg"
      [[ -f "$cfg" ]] || return 2
      "$program" check-models --yolo-cfg "$cfg" >/dev/null 2>&1 || return 2
      args=(--yolo-cfg "$cfg" --yolo-weights "$path") ;;
    face) args=(--face-model "$path") ;;
    parking) args=(--parking-model "$path") ;;
    *) return 2 ;;
  esac
  local output status
  output=$("$program" check-models "${args[@]}" 2>&1)
  status=$?
  local line
  line=$(printf '%s\n' "$output" | grep -F -- "$(basename "$path") (" | tail -n 1)
  say "  ${line:-$output}"
  [[ $status -eq 0 ]] && return 0
  return 1
}

# Verifies a file against the entry of name. 0 matches, 1 does not (reason in $mismatch),
# 2 not checked.
verify() {
  local path=$1 name=$2 bytes=$3 checksum=$4 check=$5
  mismatch=""
  local actual
  actual=$(size_of "$path")
  if [[ "$bytes" != - && "$actual" != "$bytes" ]]; then
    mismatch="has $actual bytes, expected $bytes"
    return 1
  fi
  if [[ "$checksum" != - ]]; then
    local algorithm=${checksum%%:*} expected=${checksum#*:} found
    found=$(sum_of "$algorithm" "$path")
    if [[ "$found" != "$expected" ]]; then
      mismatch="$algorithm $found, expected $expected"
      return 1
    fi
    return 0
  fi
  structure_check "$path" "$name" "$check"
  case $? in
    0) return 0 ;;
    1) mismatch="its structure is not what framelens loads (line above)"; return 1 ;;
    *) return 2 ;;
  esac
}

failed=()
unchecked=()
done_files=()
mkdir -p -- "$dest_dir" || { say "cannot create $dest_dir"; exit 2; }

while read -r file_set name bytes checksum check address extra; do
  [[ -z "${file_set:-}" || "$file_set" == \#* ]] && continue
  if [[ -z "${address:-}" || -n "${extra:-}" ]] || ! valid_name "$name" || ! valid_address "$address" \
     || ! [[ "$bytes" == - || "$bytes" =~ ^[0-9]+$ ]] \
     || ! [[ "$checksum" == - || "$checksum" =~ ^sha256:[0-9a-f]{64}$ || "$checksum" =~ ^sha1:[0-9a-f]{40}$ ]]; then
    say "manifest line not understood: $file_set $name $bytes $checksum $check ${address:-} ${extra:-}"
    exit 2
  fi
  [[ "$file_set" == main || ( "$file_set" == tiny && $want_tiny -eq 1 ) ]] || continue

  path="$dest_dir/$name"
  part="$path.part"
  [[ -n "$mirror" ]] && address="$mirror/$name"
  mkdir -p -- "$(dirname -- "$path")"

  if [[ -e "$path" ]]; then
    verify "$path" "$name" "$bytes" "$checksum" "$check"
    case $? in
      0) say "$name: present and checked; nothing to do"; done_files+=("$name"); continue ;;
      2) say "$name: present; not checked (no published checksum, no framelens program)"
         unchecked+=("$name"); continue ;;
      *) say "$name: present but $mismatch; fetching it again"; rm -f -- "$path" ;;
    esac
  fi

  if [[ -e "$part" && "$bytes" != - && $(size_of "$part") -gt $bytes ]]; then
    rm -f -- "$part"  # longer than the file can be: not a part of it
  fi
  if [[ -e "$part" && "$bytes" != - && $(size_of "$part") -eq $bytes ]]; then
    say "$name: a complete download is waiting in $part"
  else
    resumed=""
    [[ -s "$part" ]] && resumed=", resuming after $(human_size "$(size_of "$part")")"
    say "$name: fetching ($(human_size "$bytes")) from $address$resumed"
    if ! fetch "$address" "$part" </dev/null; then
      say "$name: NOT FETCHED from $address"
      [[ -s "$part" ]] || rm -f -- "$part"
      failed+=("$name (not fetched)")
      continue
    fi
  fi

  verify "$part" "$name" "$bytes" "$checksum" "$check"
  case $? in
    0) mv -f -- "$part" "$path"; say "$name: fetched and checked"; done_files+=("$name") ;;
    2) mv -f -- "$part" "$path"
       say "$name: fetched; NOT CHECKED (no published checksum; build framelens or give --program to check its structure)"
       unchecked+=("$name") ;;
    *) rm -f -- "$part"
       say "$name: DELETED: the download $mismatch"
       failed+=("$name (did not match)") ;;
  esac
done <<<"$manifest"

if [[ ${#failed[@]} -gt 0 ]]; then
  say "failed: ${failed[*]}"
  exit 1
fi
if [[ ${#unchecked[@]} -gt 0 ]]; then
  say "in place but not checked: ${unchecked[*]} (run: framelens check-models --models $dest_dir)"
  exit 3
fi
say "all ${#done_files[@]} files are in $dest_dir and checked; run e.g.: framelens --models $dest_dir --objects --faces --parking SOURCE"
exit 0
