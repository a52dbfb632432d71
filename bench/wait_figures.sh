#!/usr/bin/env bash
# What a user waits on, each figure beside its goal and its floor, in one run with the load average: the save
# (clips_bench), the library's first screen in the app's own window and the memory after the window closes
# (window_bench), the area screenshot's first and later presses (snip_bench), launch to the first recorded frame
# (recorder_bench --launch), the trim (trim_bench), and, for comparison, the same library page in headless
# Chromium (ui_library_bench.mjs). See README.md.
#
# Usage: bench/wait_figures.sh BUILD_DIR
# BUILD_DIR is a release build with the test bridge (window_bench clicks the tray's "Open" through it):
#   cmake -S . -B build/release-bridge -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMBRA_TEST_BRIDGE=ON -DBUILD_TESTING=OFF
#   cmake --build build/release-bridge --target zembra zembra_webview clips_bench window_bench snip_bench recorder_bench av_marker trim_bench
set -uo pipefail
build=${1:?usage: bench/wait_figures.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for program in clips_bench window_bench snip_bench recorder_bench trim_bench; do
  [ -x "$build/bench/$program" ] || { echo "wait_figures: $build/bench/$program is missing (build $build first)"; exit 2; }
done
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== the save of a 30 s clip (goals: MP4 in place <= 100 ms from RAM, <= 200 ms from disk; \"clip-saved\" <= 300 ms)"
"$build/bench/clips_bench" --runs 10
echo "== the library in the app's own window, and its memory after the close (goals: first <= 500 ms, later <= 250 ms, memory <= 1.2 x tray only)"
"$build/bench/window_bench" --opens 4
echo "== the area screenshot (goals: every press after the first < 250 ms, the first < 600 ms)"
"$build/bench/snip_bench" --runs 10
echo "== launch to the first recorded frame with the default settings (goal: later launch <= 0.7 s)"
"$build/bench/recorder_bench" --launch --launch-runs 5
echo "== the trim of 10 s from a 60 s clip (goal: <= 1.1 x its bare FFmpeg command)"
"$build/bench/trim_bench" --runs 5
if [ -d "$build/ui-dist" ] && command -v chromium >/dev/null; then
  echo "== for comparison: the same library page in headless Chromium against a scripted bridge (goal < 500 ms)"
  node "$here/ui_library_bench.mjs" "$build/ui-dist" --runs 3 | grep -E 'load average|first screen|^ *[0-9]'
fi
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
