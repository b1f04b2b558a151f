#!/usr/bin/env bash
# nilo-grab recording many cameras in one process, against its goals (not
# in CI: it takes about seven minutes and wants a quiet machine):
#
#  1. N cameras (default 16) of 25 pictures a second of about 94 KiB
#     (camera_server --large) for SECONDS (default 180), one process, each
#     camera's pictures as files with max-size = "64M", into a folder on
#     /dev/shm (a RAM disk, so that the disk's speed does not count):
#     - every picture each camera sent is saved, none twice: the camera
#       server's --send-log counts the parts it sent per connection, the
#       status file nilo-grab's parts per camera, and each camera must have
#       saved exactly the pictures of its stream;
#     - resident memory flat after the first minute (sampled every second);
#     - CPU per saved picture at most 1.5 times that of one camera alone in
#       nilo-grab (the same settings, for 60 s);
#     - every camera's folder within max-size and one file, at every sample.
#  2. The same N cameras for 60 s as segment files, by nilo-grab (one
#     process) and by ffmpeg (one process a camera: -f mpjpeg -i URL -c copy
#     -f segment -segment_time 60 -strftime 1): CPU per picture and resident
#     memory per camera; goal at most half of ffmpeg's.
#
# Each camera stream ends after its pictures (--frames), so that every
# reader ends by itself with nothing in flight: sent and saved must match.
# The camera server shows pictures made before it listens (--repeat), so
# that it costs little itself.
#
#   bench/grab_bench.sh [BUILD_DIR (default build)] [SECONDS (default 180)] [CAMERAS (default 16)]
# Builds nothing: cmake --build BUILD_DIR --target camera_server nilo-grab
# first, or: cmake --build build --target run_grab_bench
set -euo pipefail
if [ -n "${GRAB_BENCH_TRACE:-}" ]; then exec 9>"$GRAB_BENCH_TRACE"; BASH_XTRACEFD=9; set -x; fi

build="${1:-build}"
seconds="${2:-180}"
cameras="${3:-16}"
server="$build/tools/camera_server"
grab="$build/grab/nilo-grab"
fps=25
max_size=$((64 * 1024 * 1024))
# (shorter for a trial of the script itself: GRAB_BENCH_SHORT=1)
alone_seconds=60
versus_seconds=60
if [ -n "${GRAB_BENCH_SHORT:-}" ]; then alone_seconds=5; versus_seconds=5; fi
for program in "$server" "$grab"; do
  [ -x "$program" ] || { echo "missing $program: build it first (camera_server nilo-grab)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed for the comparison (apt-get install ffmpeg)" >&2; exit 1; }
[ -d /dev/shm ] || { echo "no /dev/shm here" >&2; exit 1; }

work="$(mktemp -d)"
shm="$(mktemp -d /dev/shm/nilo-grab-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
. "$(dirname "$0")/../tools/camera-server.sh"
ticks=$(getconf CLK_TCK)

# A camera server whose every stream ends after $1 pictures; sets url and
# sendlog.
start_cameras() {  # pictures, name
  sendlog="$work/$2.sent"
  start_camera_server "$server" "$work/$2.server" --exit-after 3600 --large --repeat 10 --fps "$fps" \
    --frames "$1" --send-log "$sendlog" || exit 1
  pids+=("$camera_pid")
  server_pid=$camera_pid
  url="http://127.0.0.1:$camera_port/camera.mjpg"
}
stop_cameras() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }

# The configuration file of N cameras on one URL: $3 the keys of each.
config() {  # file, cameras, keys...
  local file=$1 n=$2 k
  shift 2
  : >"$file"
  for k in $(seq 1 "$n"); do
    printf '[cameras.cam%02d]\nurl = "%s"\n' "$k" "$url" >>"$file"
    printf '%s\n' "$@" >>"$file"
  done
}

# CPU seconds (user + system) of a process that has ended, from bash's time.
cpu_of() { awk '{printf "%.3f", $1 + $2}' "$1"; }

# Parts sent by the server, all connections; and the largest count of one.
sent_total() { wc -l <"$1" | tr -d ' '; }

# Pictures saved per camera, from a status file.
saved_per_camera() { grep -o '"parts": [0-9]*' "$1" | awk '{print $2}'; }

echo "nilo-grab benchmark: $cameras cameras at $fps pictures/s of about 94 KiB, on $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- 1a. One camera alone: the CPU a picture costs. ---
start_cameras $((alone_seconds * fps)) alone
config "$work/alone.toml" 1 "dir = \"$shm/alone\"" 'name = "{camera}/{seq}.{ext}"' 'max-size = "64M"'
( TIMEFORMAT='%3U %3S'; time "$grab" --config "$work/alone.toml" -q --status "$work/alone.json" 2>"$work/alone.err" ) \
  2>"$work/alone.time"
stop_cameras
alone_saved=$(saved_per_camera "$work/alone.json" | awk '{s += $1} END {print s}')
alone_cpu=$(cpu_of "$work/alone.time")
alone_per=$(awk -v c="$alone_cpu" -v n="$alone_saved" 'BEGIN {printf "%.1f", c / n * 1e6}')
echo "one camera alone: $alone_saved pictures, $alone_cpu s CPU, $alone_per us a picture"
rm -rf "${shm:?}/alone"

# --- 1b. N cameras for $seconds. ---
pictures=$((seconds * fps))
start_cameras "$pictures" many
config "$work/many.toml" "$cameras" "dir = \"$shm/many\"" 'name = "{camera}/{seq}.{ext}"' 'max-size = "64M"'
( TIMEFORMAT='%3U %3S'; time "$grab" --config "$work/many.toml" -q --status "$work/many.json" 2>"$work/many.err" ) \
  2>"$work/many.time" &
runner=$!
pids+=("$runner")
# Sample every second: the recorder's resident memory, and each camera's
# folder against max-size and its largest file.
grab_pid=""
start=$SECONDS
: >"$work/rss" ; : >"$work/over"
while kill -0 "$runner" 2>/dev/null; do
  [ -n "$grab_pid" ] || grab_pid=$(pgrep -n -f "nilo-grab --config $work/many.toml" || true)
  if [ -n "$grab_pid" ] && [ -r "/proc/$grab_pid/status" ]; then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$grab_pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$((SECONDS - start)) $rss" >>"$work/rss"
  fi
  for folder in "$shm"/many/*/; do
    [ -d "$folder" ] || continue
    # A file deleted while find looks is no failure here.
    { find "$folder" -type f -printf '%s\n' 2>/dev/null || true; } |
      awk -v limit="$max_size" -v f="$folder" '{s += $1; if ($1 > m) m = $1} END {if (s > limit + m) print f, s, m}' \
      >>"$work/over"
  done
  sleep 1
done
wait "$runner" || true
stop_cameras
sent=$(sent_total "$sendlog")
saved=$(saved_per_camera "$work/many.json" | awk '{s += $1} END {print s}')
short=$(saved_per_camera "$work/many.json" | awk -v p="$pictures" '$1 != p' | wc -l)
streams=$(awk '{n[$1]++} END {for (c in n) print n[c]}' "$sendlog" | awk -v p="$pictures" '$1 == p' | wc -l)
many_cpu=$(cpu_of "$work/many.time")
many_per=$(awk -v c="$many_cpu" -v n="$saved" 'BEGIN {printf "%.1f", c / n * 1e6}')
ratio=$(awk -v a="$many_per" -v b="$alone_per" 'BEGIN {printf "%.2f", a / b}')
# Memory: the mean of the second minute against the largest after it.
rss_minute=$(awk '$1 >= 60 && $1 < 120 {s += $2; n++} END {printf "%.0f", n ? s / n : 0}' "$work/rss")
rss_late=$(awk '$1 >= 120 {if ($2 > m) m = $2} END {printf "%.0f", m}' "$work/rss")
rss_first=$(awk '$1 >= 55 && $1 <= 65 {print $2; exit}' "$work/rss")
samples=$(wc -l <"$work/rss" | tr -d ' ')
over=$(wc -l <"$work/over" | tr -d ' ')
echo "$cameras cameras, $seconds s: sent $sent ($streams streams of $pictures), saved $saved ($short cameras saved other than $pictures)"
echo "  CPU $many_cpu s, $many_per us a picture ($ratio x one camera alone)"
echo "  resident memory: ${rss_first:-?} KiB at 60 s, mean ${rss_minute} KiB in the second minute, most ${rss_late} KiB after it ($samples samples)"
echo "  folders over max-size + one file: $over of the samples"
echo "  status: $(grep -c '"state": "done"' "$work/many.json") of $cameras cameras done"
rm -rf "${shm:?}/many"

# --- 2. nilo-grab against ffmpeg, segments, $versus_seconds s. ---
pictures=$((versus_seconds * fps))
start_cameras "$pictures" versus
config "$work/versus.toml" "$cameras" "output = \"$shm/nilo/{camera}/%H%M%S.mjpeg\"" 'segment = "60s"'
# Resident memory sampled every second: the mean of the middle third.
sample_rss() {  # file, pids...
  local out=$1
  shift
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total" >>"$out"
}
( TIMEFORMAT='%3U %3S'; time "$grab" --config "$work/versus.toml" -q 2>"$work/nilo.err" ) 2>"$work/nilo.time" &
runner=$!
pids+=("$runner")
sleep 1
nilo_pid=$(pgrep -n -f "nilo-grab --config $work/versus.toml" || true)
: >"$work/nilo.rss"
while kill -0 "$runner" 2>/dev/null; do
  [ -n "$nilo_pid" ] && sample_rss "$work/nilo.rss" "$nilo_pid"
  sleep 1
done
wait "$runner" || true
nilo_frames=$(cat "$shm"/nilo/*/*.mjpeg | wc -c)
nilo_sent=$(sent_total "$sendlog")
stop_cameras
nilo_cpu=$(cpu_of "$work/nilo.time")

start_cameras "$pictures" ffmpeg
mkdir -p "$shm/ffmpeg"
ffmpeg_runners=()
for k in $(seq 1 "$cameras"); do
  mkdir -p "$shm/ffmpeg/cam$k"
  ( TIMEFORMAT='%3U %3S'; time ffmpeg -nostdin -v error -f mpjpeg -i "$url" -c copy -f segment -segment_time 60 \
      -segment_format mjpeg -strftime 1 "$shm/ffmpeg/cam$k/%H%M%S.mjpeg" 2>"$work/ffmpeg$k.err" ) \
    2>"$work/ffmpeg$k.time" &
  ffmpeg_runners+=($!)
  pids+=($!)
done
sleep 1
ffmpeg_pids=($(pgrep -f "ffmpeg -nostdin -v error -f mpjpeg -i $url" || true))
: >"$work/ffmpeg.rss"
while pgrep -f "ffmpeg -nostdin -v error -f mpjpeg -i $url" >/dev/null; do
  sample_rss "$work/ffmpeg.rss" "${ffmpeg_pids[@]}"
  sleep 1
done
for runner in "${ffmpeg_runners[@]}"; do wait "$runner" || true; done
ffmpeg_sent=$(sent_total "$sendlog")
ffmpeg_frames=$(cat "$shm"/ffmpeg/*/*.mjpeg | wc -c)
stop_cameras
ffmpeg_cpu=$(for k in $(seq 1 "$cameras"); do cpu_of "$work/ffmpeg$k.time"; echo; done | awk '{s += $1} END {printf "%.3f", s}')

middle() { awk '{v[NR] = $1} END {a = int(NR / 3) + 1; b = int(2 * NR / 3); if (b < a) b = a; for (i = a; i <= b; i++) {s += v[i]; n++} printf "%.0f", n ? s / n : 0}' "$1"; }
nilo_rss=$(middle "$work/nilo.rss")
ffmpeg_rss=$(middle "$work/ffmpeg.rss")
nilo_pic=$(awk -v c="$nilo_cpu" -v n="$nilo_sent" 'BEGIN {printf "%.1f", c / n * 1e6}')
ffmpeg_pic=$(awk -v c="$ffmpeg_cpu" -v n="$ffmpeg_sent" 'BEGIN {printf "%.1f", c / n * 1e6}')
echo "segments, $cameras cameras, $versus_seconds s (bytes in the segments: nilo-grab $nilo_frames, ffmpeg $ffmpeg_frames)"
printf '  %-10s %10s %14s %18s\n' "" "pictures" "CPU/picture" "memory/camera"
printf '  %-10s %10s %11s us %15s KiB\n' nilo-grab "$nilo_sent" "$nilo_pic" "$((nilo_rss / cameras))"
printf '  %-10s %10s %11s us %15s KiB\n' ffmpeg "$ffmpeg_sent" "$ffmpeg_pic" "$((ffmpeg_rss / cameras))"
echo "  nilo-grab / ffmpeg: CPU $(awk -v a="$nilo_pic" -v b="$ffmpeg_pic" 'BEGIN {printf "%.2f", a / b}'), memory $(awk -v a="$nilo_rss" -v b="$ffmpeg_rss" 'BEGIN {printf "%.2f", a / b}')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
