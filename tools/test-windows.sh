#!/usr/bin/env bash
# Builds nilo for 32-bit Windows (nilo_X86.dll, niloexample.exe, nilo-grab.exe,
# read_camera.exe and the tests) with mingw-w64 in build-windows/, runs every
# test under 32-bit Wine, then the main job: niloexample.exe against the
# camera server, over http and over https, read_camera.exe (the reading
# interface from a C caller without the compiler's runtime) and
# nilo-grab.exe against it too.
#
# The https tests read from TLS peers (nginx, the camera server over TLS, a
# scripted TLS server: tests/support/TLSPeers.h), Linux programs that a test
# program under Wine cannot start: the tls_peers program starts them for the
# whole run, and NILO_TEST_TLS_PEERS tells the tests where they are.
#
# Where the kernel cannot run 32-bit programs, tools/install-deps.sh --windows
# registers qemu-i386 to run them, and 32-bit Wine runs emulated; the tests'
# time limits are then multiplied by NILO_TEST_TIME_SCALE (tests/CMakeLists.txt).
#
# Where 32-bit Wine does not start at all (a bounded probe), the x86 build is
# still made and its exports checked, and the tests run from an x86-64 build
# of the same sources in build-windows64/ under 64-bit Wine instead. Set
# NILO_WINDOWS_X86=required to fail there instead (CI does).
# Set NILO_WERROR=ON to turn warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/camera-server.sh

timings=()
phase_start=$SECONDS
phase_done() {  # what was done
  timings+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}

tools/install-deps.sh --windows
phase_done "packages"

# How many times slower the tests run under qemu-i386 than natively under
# Wine: measured about 2-3 times on 2 loaded cores; 4 leaves room.
emulated_scale=4

configure() {  # folder, toolchain file, extra cmake arguments...
  local dir=$1 toolchain=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DNILO_BUILD_BENCH=OFF -DNILO_WERROR="${NILO_WERROR:-OFF}" "$@"
}

# Wine's background services are started once, before the tests, with a
# fresh prefix inside the build folder; otherwise every test waits on them.
started_wineserver=""
stop_wine() {
  if [ -n "$started_wineserver" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}

# Makes a fresh prefix in the folder and starts Wine's server and services
# there; fails when Wine cannot run a program within the time. Every step is
# bounded: an emulator that cannot run Wine may start it and never finish.
start_wine() {  # folder, wine architecture (win32 or win64), wine loader
  local dir=$1
  export WINEPREFIX="$PWD/$dir/wine" WINEARCH=$2 WINEDEBUG=-all
  # No .NET or HTML engine: nothing here uses them, and Wine would offer to
  # download them.
  export WINEDLLOVERRIDES='mscoree,mshtml='
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  timeout 60 "$3" --version >/dev/null 2>&1 || return 1
  wineserver -p </dev/null >/dev/null 2>&1
  started_wineserver=yes
  timeout 300 "$3" wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 || return 1
  timeout 120 "$3" cmd /c exit </dev/null >/dev/null 2>&1
}

# The Linux programs the Windows programs read from: the camera server and
# the https tests' TLS peers, built in build/.
linux_servers_built=""
build_linux_servers() {
  [ -z "$linux_servers_built" ] || return 0
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target camera_server tls_peers >/dev/null
  linux_servers_built=yes
}

# Starts tls_peers for the tests and the main job over https, and exports
# NILO_TEST_TLS_PEERS; with NILO_WINDOWS_X86=required a peer that does not
# start fails the run, otherwise the https rows are skipped with the reason.
peers_pid=""
start_tls_peers() {  # folder, time limit in seconds
  local folder="$PWD/$1/tls-peers"
  rm -rf "$folder"
  mkdir -p "$folder"
  build/tests/support/tls_peers build/tools/camera_server "$folder/peers.txt" "$2" >"$folder/tls_peers.log" 2>&1 &
  peers_pid=$!
  for _ in $(seq 300); do
    if [ -f "$folder/peers.txt" ]; then
      export NILO_TEST_TLS_PEERS="$folder"
      return 0
    fi
    kill -0 "$peers_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "test-windows: the TLS peers did not start:" >&2
  cat "$folder/tls_peers.log" >&2
  stop_tls_peers
  [ "${NILO_WINDOWS_X86:-}" != required ] || return 1
  echo "test-windows: the https rows are skipped" >&2
}
stop_tls_peers() {
  if [ -n "$peers_pid" ]; then
    kill "$peers_pid" 2>/dev/null || true
    wait "$peers_pid" 2>/dev/null || true
    peers_pid=""
  fi
  unset NILO_TEST_TLS_PEERS
}
trap 'stop_tls_peers; stop_wine' EXIT

run_tests() {  # folder, wine loader, time scale
  local dir=$1
  build_linux_servers
  start_tls_peers "$dir" $((3600 * $3))
  ctest --test-dir "$dir" --output-on-failure --timeout $((120 * $3))
  phase_done "tests"
  run_example "$dir" "$2" "$3"
  if [ -n "${NILO_TEST_TLS_PEERS:-}" ]; then
    run_example "$dir" "$2" "$3" https
  fi
  stop_tls_peers
  phase_done "main job"
  run_read_camera "$dir" "$2" "$3"
  run_grab "$dir" "$2" "$3"
  phase_done "nilo-grab"
}

# The main job under Wine: niloexample.exe reads the bundled camera server
# (a Linux program, reached over loopback) and must save the pictures exactly
# as served, part 9 empty, and every picture byte in its sink file. Over
# https the camera serves the TLS peers' certificate for 127.0.0.1, and
# NILO_CA_FILE names their CA (as a Windows path: Wine shows the Linux root
# as drive Z:).
run_example() {  # folder, wine loader, time scale, [https]
  local dir=$1 loader=$2 limit=$((120 * $3)) scheme=${4:-http}
  local work="$PWD/$dir/example-run-$scheme" program="$PWD/$dir/bin/niloexample.exe"
  build_linux_servers
  rm -rf "$work"
  mkdir -p "$work/run" "$work/served"
  build/tools/camera_server --dump "$work/served" --frames 10 >/dev/null
  local status=0 tls=() ca_file=""
  if [ "$scheme" = https ]; then
    local pki
    pki=$(sed -n 's/^folder pki //p' "$NILO_TEST_TLS_PEERS/peers.txt")
    tls=(--tls-cert "$pki/good.pem" --tls-key "$pki/good.key")
    ca_file="Z:$pki/ca.pem"
  fi
  if start_camera_server build/tools/camera_server "$work/camera.log" --exit-after "$limit" ${tls[@]+"${tls[@]}"}; then
    (cd "$work/run" && export NILOEXAMPLE_URL="$scheme://127.0.0.1:$camera_port/camera.mjpg" &&
       if [ -n "$ca_file" ]; then export NILO_CA_FILE="$ca_file"; fi &&
       timeout "$limit" "$loader" "$program" </dev/null >niloexample.log 2>&1) || status=1
  else
    status=1
  fi
  kill "$camera_pid" 2>/dev/null || true
  wait "$camera_pid" 2>/dev/null || true
  : >"$work/expected-sink"
  for k in 0 1 2 3 4 5 6 7 8; do
    cmp -s "$work/served/frame$k.jpg" "$work/run/tarko_example_jpgpart$k.jpg" || status=1
    cat "$work/served/frame$k.jpg" >>"$work/expected-sink"
  done
  [ -f "$work/run/tarko_example_jpgpart9.jpg" ] && [ ! -s "$work/run/tarko_example_jpgpart9.jpg" ] || status=1
  cmp -s "$work/expected-sink" "$work/run/nilo_example.txt" || status=1
  if [ $status -ne 0 ]; then
    echo "test-windows: niloexample.exe under Wine did not save the camera's pictures as served over $scheme:" >&2
    cat "$work/run/niloexample.log" >&2 || true
    return 1
  fi
  echo "test-windows: niloexample.exe under Wine saved the nine pictures as served over $scheme ($work/run)"
}

# The reading interface from a plain C caller: read_camera.exe, linked with
# a static libgcc, must import nothing of the compiler's runtime (no
# libgcc_s, no libstdc++), and under Wine print the camera's first ten
# pictures, then for a refused port its one line of reason and exit code 1.
run_read_camera() {  # folder, wine loader, time scale
  local dir=$1 loader=$2 limit=$((60 * $3))
  local work="$PWD/$dir/read-camera-run" program="$PWD/$dir/bin/read_camera.exe" objdump status=0
  objdump=$(grep -m1 '^CMAKE_OBJDUMP:' "$dir/CMakeCache.txt" | cut -d= -f2-)
  build_linux_servers
  rm -rf "$work"
  mkdir -p "$work"
  if "$objdump" -p "$program" | grep -iE 'DLL Name: (libgcc|libstdc)' >"$work/imports.txt"; then
    echo "test-windows: read_camera.exe loads the compiler's runtime:" >&2
    cat "$work/imports.txt" >&2
    return 1
  fi
  if start_camera_server build/tools/camera_server "$work/camera.log" --exit-after "$limit"; then
    (cd "$work" && timeout "$limit" "$loader" "$program" "http://127.0.0.1:$camera_port/camera.mjpg" \
       </dev/null >read_camera.out 2>read_camera.err) || status=1
  else
    status=1
  fi
  kill "$camera_pid" 2>/dev/null || true
  wait "$camera_pid" 2>/dev/null || true
  [ "$(grep -cE '^picture [0-9]+: [0-9]+ bytes at ' "$work/read_camera.out" 2>/dev/null)" = 10 ] || status=1
  local refused=0
  (cd "$work" && timeout "$limit" "$loader" "$program" "http://127.0.0.1:1/camera.mjpg" \
     </dev/null >refused.out 2>refused.err) || refused=$?
  [ "$refused" = 1 ] && grep -q '^NILO_E_CONNECT: ' "$work/refused.err" || status=1
  if [ $status -ne 0 ]; then
    echo "test-windows: read_camera.exe under Wine did not read the camera as it should:" >&2
    cat "$work/read_camera.out" "$work/read_camera.err" "$work/refused.err" >&2 || true
    return 1
  fi
  echo "test-windows: read_camera.exe, a C caller without the compiler's runtime, read the camera under Wine ($work)"
}

# nilo-grab.exe under Wine reads the same camera, protected by Digest, and
# must save the pictures exactly as served, numbered from 000001, and
# nothing else.
run_grab() {  # folder, wine loader, time scale
  local dir=$1 loader=$2 limit=$((120 * $3)) count=9
  local work="$PWD/$dir/grab-run" program="$PWD/$dir/bin/nilo-grab.exe"
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target camera_server >/dev/null
  rm -rf "$work"
  mkdir -p "$work/run" "$work/served"
  build/tools/camera_server --dump "$work/served" --frames $count >/dev/null
  local status=0
  if start_camera_server build/tools/camera_server "$work/camera.log" --exit-after "$limit" \
       --user demo-user --password demo-password --auth digest; then
    (cd "$work/run" && NILO_PASSWORD=demo-password timeout "$limit" "$loader" "$program" \
       "http://127.0.0.1:$camera_port/camera.mjpg" -u demo-user -n $count </dev/null >"$work/nilo-grab.log" 2>&1) \
      || status=1
  else
    status=1
  fi
  kill "$camera_pid" 2>/dev/null || true
  wait "$camera_pid" 2>/dev/null || true
  local k name
  for k in $(seq 1 $count); do
    name=$(printf 'part-%06d.jpg' "$k")
    cmp -s "$work/served/frame$((k - 1)).jpg" "$work/run/$name" || status=1
  done
  [ "$(ls -A "$work/run" | wc -l)" -eq $count ] || status=1
  if [ $status -ne 0 ]; then
    echo "test-windows: nilo-grab.exe under Wine did not save the camera's pictures as served:" >&2
    ls -A "$work/run" >&2 || true
    cat "$work/nilo-grab.log" >&2 || true
    return 1
  fi
  echo "test-windows: nilo-grab.exe under Wine saved the $count pictures as served ($work/run)"
}

# 32-bit programs run through qemu-i386 whenever binfmt_misc holds it enabled
# (it is tried before the kernel's own loader).
scale=1
how="natively"
if [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null)" = enabled ]; then
  scale=$emulated_scale
  how="through qemu-i386"
fi
configure build-windows mingw-i686.cmake -DNILO_TEST_TIME_SCALE=$scale
cmake --build build-windows -j2
phase_done "x86 build"

if start_wine build-windows win32 /usr/lib/wine/wine; then
  phase_done "32-bit Wine prefix"
  echo "test-windows: the x86 tests run under 32-bit Wine, $how (time limits x$scale)"
  run_tests build-windows /usr/lib/wine/wine "$scale"
else
  stop_wine
  started_wineserver=""
  if [ "${NILO_WINDOWS_X86:-}" = required ]; then
    echo "test-windows: 32-bit Wine does not start here ($how); see build-windows/wineboot.log" >&2
    exit 1
  fi
  echo "test-windows: 32-bit Wine does not start here; the tests run from an x86-64 build" >&2
  # The x86 test programs are still built, so that they keep compiling; they
  # cannot run here.
  cmake -DOBJDUMP=i686-w64-mingw32-objdump -DLIBRARY=build-windows/bin/nilo_X86.dll \
        -P tests/api/CheckExports.cmake
  tools/install-deps.sh --windows64
  configure build-windows64 mingw-x86_64.cmake
  cmake --build build-windows64 -j2
  phase_done "x86-64 build"
  start_wine build-windows64 win64 /usr/lib/wine/wine64
  phase_done "64-bit Wine prefix"
  run_tests build-windows64 /usr/lib/wine/wine64 1
fi
echo "test-windows: times: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
