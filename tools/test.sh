#!/usr/bin/env bash
# Builds nilo and runs every test.
#   tools/test.sh             normal build in build/
#   tools/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   tools/test.sh --tsan      ThreadSanitizer build in build-tsan/ (every test; the one
#                             that calls the library from many threads is nilo_thread_tests)
# The normal build installs Chromium too (tools/install-deps.sh --browser),
# for the test of nilo-relay's page, and then runs the Python package's
# tests (python/tests): the
# package is installed into a new venv, build/python-venv, with the
# README's commands, from this working tree. The sanitizer builds skip them:
# the extension would load an instrumented library into an uninstrumented
# interpreter.
# Set NILO_WERROR=ON to turn warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
python=1
case "${1:-}" in
  --sanitize)
    python=0
    dir=build-sanitize
    flags+=(-DNILO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan)
    python=0
    dir=build-tsan
    flags+=(-DNILO_TSAN=ON)
    # Any report makes the test program exit with code 66, so its test
    # fails; a lock-order report shows both stacks.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-} second_deadlock_stack=1" ;;
  "") ;;
  *) echo "usage: tools/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
esac
if [ $python -eq 1 ]; then
  tools/install-deps.sh --python --browser
else
  tools/install-deps.sh
fi
cmake -S . -B "$dir" -G Ninja -DNILO_WERROR="${NILO_WERROR:-OFF}" "${flags[@]}"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --timeout 120

if [ $python -eq 0 ]; then
  echo "test.sh: the Python tests are skipped in $dir: the extension would load the instrumented library into an uninstrumented interpreter"
  exit 0
fi
venv="$dir/python-venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-index ./python
NILO_CAMERA_SERVER="$PWD/$dir/tools/camera_server" timeout 600 \
  "$venv/bin/python" -m pytest -p no:cacheprovider python/tests
