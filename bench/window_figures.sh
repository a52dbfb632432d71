#!/usr/bin/env bash
# The window figures in one run, each beside its goal, with the load average: the library's first screen in the
# app's own window (first and later open) and the memory after the window closes (window_bench), the area
# screenshot's first and later presses (snip_bench), and, for comparison, the same library page in headless
# Chromium (ui_library_bench.mjs). See README.md.
#
# Usage: bench/window_figures.sh BUILD_DIR
# BUILD_DIR is a release build with the test bridge (window_bench clicks the tray's "Open" through it):
#   cmake -S . -B build/release-bridge -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMBRA_TEST_BRIDGE=ON -DBUILD_TESTING=OFF
#   cmake --build build/release-bridge --target zembra zembra_webview window_bench snip_bench
set -uo pipefail
build=${1:?usage: bench/window_figures.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for program in "$build/bench/window_bench" "$build/bench/snip_bench"; do
  [ -x "$program" ] || { echo "window_figures: $program is missing (build $build first)"; exit 2; }
done
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== the library in the app's own window, and its memory after the close (goals: first <= 500 ms, later <= 250 ms, memory <= 1.2 x tray only)"
"$build/bench/window_bench" --opens 4
echo "== the area screenshot (goals: every press after the first < 250 ms, the first < 600 ms)"
"$build/bench/snip_bench" --runs 10
if [ -d "$build/ui-dist" ] && command -v chromium >/dev/null; then
  echo "== for comparison: the same library page in headless Chromium against a scripted bridge (goal < 500 ms)"
  node "$here/ui_library_bench.mjs" "$build/ui-dist" --runs 3 | grep -E 'load average|first screen|^ *[0-9]'
fi
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
