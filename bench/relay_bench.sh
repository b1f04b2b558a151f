#!/usr/bin/env bash
# nilo-relay benchmark: VIEWERS viewers (default 200) of one camera at 25
# pictures per second of about 94 KiB (camera_server --large), all on
# loopback, read by one epoll program (bench/relay_load):
#   1. through nilo-relay, which reads the camera once;
#   2. straight from the camera server, which serves every viewer itself
#      from pictures made before it listens (--repeat).
# Figures: the share of the camera's pictures each viewer got (each checked
# byte for byte), CPU per delivered picture (nilo-relay's against the camera
# server's own), resident memory per viewer, and the delay from the camera's
# send stamp to a viewer's last byte of the picture (p50, p99).
# Builds nothing: build first (cmake --build BUILD_DIR --target camera_server nilo-relay relay_load),
# or run it all with: cmake --build build --target run_relay_bench
#
#   bench/relay_bench.sh [BUILD_DIR (default build)] [SECONDS measured (default 20)] [VIEWERS (default 200)]
set -euo pipefail

build="${1:-build}"
seconds="${2:-20}"
viewers="${3:-200}"
server="$build/tools/camera_server"
relay="$build/relay/nilo-relay"
load="$build/bench/relay_load"
warmup=3
repeat=50
fps=25

for program in "$server" "$relay" "$load"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: build it first (cmake --build $build --target camera_server nilo-relay relay_load)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../tools/camera-server.sh"

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p"; }

mkdir -p "$work/frames"
"$server" --dump "$work/frames" --large --repeat "$repeat" --frames "$repeat"
camera_options=(--exit-after 3600 --large --repeat "$repeat" --fps "$fps" --stamp)

# 1. Through nilo-relay.
start_camera_server "$server" "$work/camera1.out" "${camera_options[@]}" --send-log "$work/sent.log" \
  || { pids+=("$camera_pid"); exit 1; }
pids+=("$camera_pid")
camera1=$camera_pid
"$relay" --listen 127.0.0.1:0 --camera "front=http://127.0.0.1:$camera_port/camera.mjpg" \
  >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
pids+=("$relay_pid")
relay_port=""
for _ in $(seq 100); do
  relay_port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/relay.out")
  [ -n "$relay_port" ] && break
  sleep 0.1
done
[ -n "$relay_port" ] || { echo "nilo-relay did not start:" >&2; cat "$work/relay.err" >&2; exit 1; }
sleep 2  # reading the camera, no viewer yet
idle_kib=$(resident_kib "$relay_pid")
echo "through nilo-relay: $viewers viewers, $warmup s warm-up, $seconds s measured" >&2
"$load" "$relay_port" /cameras/front/stream.mjpg "$viewers" "$warmup" "$seconds" --frames "$work/frames" "$repeat" \
  --send-log "$work/sent.log" --watch "$relay_pid" --watch "$camera1" >"$work/relay.result" || true
kill "$relay_pid" "$camera1"
wait "$relay_pid" "$camera1" 2>/dev/null || true

# 2. Straight from the camera server (no send log: its writes would count
# as the camera's work).
start_camera_server "$server" "$work/camera2.out" "${camera_options[@]}" || { pids+=("$camera_pid"); exit 1; }
pids+=("$camera_pid")
camera2=$camera_pid
echo "straight from camera_server: $viewers viewers" >&2
"$load" "$camera_port" /camera.mjpg "$viewers" "$warmup" "$seconds" --frames "$work/frames" "$repeat" \
  --fps "$fps" --watch "$camera2" >"$work/direct.result" || true

r="$work/relay.result"
d="$work/direct.result"
cat "$r" "$d" >&2
awk -v idle="$idle_kib" -v viewers="$viewers" -v rp="$relay_pid" -v cp="$camera2" \
    -v r_parts="$(field "$r" parts)" -v d_parts="$(field "$d" parts)" \
    -v r_cpu="$(field "$r" "cpu_s_$relay_pid")" -v d_cpu="$(field "$d" "cpu_s_$camera2")" \
    -v r_rss="$(field "$r" "rss_kib_$relay_pid")" \
    -v r_min="$(field "$r" share_min)" -v r_med="$(field "$r" share_median)" -v r_up="$(field "$r" kept_up)" \
    -v d_min="$(field "$d" share_min)" -v d_med="$(field "$d" share_median)" -v d_up="$(field "$d" kept_up)" \
    -v r_bad="$(field "$r" mismatched)" -v d_bad="$(field "$d" mismatched)" \
    -v r_p50="$(field "$r" delay_p50_us)" -v r_p99="$(field "$r" delay_p99_us)" \
    -v d_p50="$(field "$d" delay_p50_us)" -v d_p99="$(field "$d" delay_p99_us)" '
BEGIN {
  r_us = r_cpu * 1e6 / r_parts; d_us = d_cpu * 1e6 / d_parts
  printf "| %s | %s | %s | %s |\n", "figure", "through nilo-relay", "camera_server itself", "goal"
  printf "| --- | --- | --- | --- |\n"
  printf "| pictures per viewer (least, median share; viewers at 99 %% or more) | %.1f %%, %.1f %%; %d of %d | %.1f %%, %.1f %%; %d of %d | >= 99 %% |\n", \
    100 * r_min, 100 * r_med, r_up, viewers, 100 * d_min, 100 * d_med, d_up, viewers
  printf "| pictures not byte-identical | %d | %d | 0 |\n", r_bad, d_bad
  printf "| CPU per delivered picture | %.0f us (%.2fx) | %.0f us | <= 1.3x |\n", r_us, r_us / d_us, d_us
  printf "| resident memory per viewer | %.1f KiB | | <= 64 KiB |\n", (r_rss - idle) / viewers
  printf "| delay behind the camera, p50 / p99 | %.1f / %.1f ms (p99 %.2fx) | %.1f / %.1f ms | p99 <= 2x |\n", \
    r_p50 / 1000, r_p99 / 1000, r_p99 / d_p99, d_p50 / 1000, d_p99 / 1000
}'
