#!/usr/bin/env bash
# The whole app as it runs after a login: started with --minimized, recording at 1080p30 into a 30 s RAM buffer
# with sound on (one application playing, the microphone on). Once the buffer is full it reports the app's
# resident memory against the bytes the buffer holds, its CPU and wake-ups a second, and `strace -c -f` of
# 10 s of it (the periodic work that is left). See README.md.
#
# Usage: bench/app_bench.sh BUILD_DIR [SECONDS_TO_FILL]
# BUILD_DIR is a release build. The bytes the buffer holds are read through the test bridge when the build has
# one; a build with the bridge loads the web engine at start for its driven tests, so its memory is not the
# tray-only app's. For that figure use the plain release build and take the held bytes from
# `recorder_bench --config 1080p30 --clip-seconds 30` on the same picture.
set -uo pipefail
build=${1:?usage: bench/app_bench.sh BUILD_DIR [SECONDS_TO_FILL]}
fill=${2:-40}
zembra=$build/src/zembra
marker=$build/tests/fakes/av/av_marker
for program in "$zembra" "$marker"; do
  [ -x "$program" ] || { echo "app_bench: $program is missing (build $build first)"; exit 2; }
done
for program in Xvfb ffplay pulseaudio pactl dbus-run-session strace python3; do
  command -v "$program" >/dev/null || { echo "app_bench: $program is not installed"; exit 2; }
done

work=$(mktemp -d /tmp/zembra-app-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # The session bus may have started helpers (the accessibility bus) that outlive it; they name our folder.
  for pid in $(pgrep -f "$work"); do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/run NO_AT_BRIDGE=1 GTK_A11Y=none
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/app.zembra.desktop" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# A private X server, which writes the number it took.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$work/display")

cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse.sock
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=micfeed rate=48000 channels=1
load-module module-virtual-source source_name=vmic master=micfeed.monitor
set-default-sink speakers
set-default-source vmic
PA
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$work/pulse.pa" --use-pid-file=no \
  --log-target=stderr >"$work/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$work/pulse.sock
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

# A moving picture over the whole screen, and the application that plays in its corner.
SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -an -noborder -left 0 -top 0 \
  -x 1920 -y 1080 -f lavfi -i testsrc2=s=1920x1080:r=30 >/dev/null 2>&1 &
pids+=($!)
sleep 2
"$marker" --period-ms 500 --flash-ms 100 --latency-ms 50 --size 320x180 >/dev/null 2>&1 &
pids+=($!)

# The settings of a user who has run this version before (an update shows the window).
version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$build/generated/build_config.h")
cat >"$XDG_CONFIG_HOME/app.zembra.desktop/settings.json" <<JSON
{"auto_start": true, "launch_on_startup": false, "play_sound": false, "fps": 30, "resolution": "1080p",
 "buffer_in_ram": true, "clip_seconds": 30, "record_system_audio": true, "record_mic": true,
 "last_version": "$version"}
JSON

ZEMBRA_TEST_BRIDGE=127.0.0.1:0 dbus-run-session -- "$zembra" --minimized >"$work/zembra.out" 2>&1 &
pids+=($!)
session=$!
# The app is the session's child.
app=""
for _ in $(seq 100); do
  app=$(pgrep -P "$session" -x zembra | head -1)
  [ -n "$app" ] && break
  sleep 0.1
done
[ -n "$app" ] || { echo "app_bench: the app did not start"; cat "$work/zembra.out"; exit 1; }

echo "app_bench: load average $(cut -d' ' -f1-3 /proc/loadavg); filling the buffer for $fill s"
sleep "$fill"

bridge=$XDG_DATA_HOME/app.zembra.desktop/test-bridge.json
held_mb=""
if [ -f "$bridge" ]; then
  status=$(python3 - "$bridge" 2>"$work/status.err" <<'PY'
import json, sys, urllib.request
info = json.load(open(sys.argv[1]))
req = urllib.request.Request(f"http://127.0.0.1:{info['port']}/ipc/get_status", data=b"null",
                             headers={"X-Zembra-Test-Token": info["token"]})
print(urllib.request.urlopen(req, timeout=10).read().decode())
PY
  )
  [ -n "$status" ] || { echo "app_bench: no status from the app: $(cat "$work/status.err")"; exit 1; }
  echo "status: $status"
  held_mb=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["buffer_mb"])' "$status")
fi
echo "web engine loaded: $(grep -q webkit "/proc/$app/maps" && echo yes || echo no)"

usage() {  # cpu ticks and voluntary switches of every thread of the app
  local ticks switches=0
  ticks=$(awk '{sub(/.*\) /,""); print $12 + $13}' "/proc/$app/stat")
  for task in /proc/"$app"/task/*; do
    switches=$((switches + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")))
  done
  echo "$ticks $switches"
}
read -r ticks0 switches0 < <(usage)
sleep 10
read -r ticks1 switches1 < <(usage)
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$app/status")
# The app's share of its memory: FFmpeg's libraries, shared with the recorder's FFmpeg, count in part.
pss_kb=$(awk '/^Pss:/ {print $2}' "/proc/$app/smaps_rollup")
strace -c -f -p "$app" -o "$work/strace.txt" &
tracer=$!
sleep 10
kill -INT "$tracer"; wait "$tracer" 2>/dev/null
hz=$(getconf CLK_TCK)

python3 - "$held_mb" "$rss_kb" "$ticks0" "$ticks1" "$switches0" "$switches1" "$hz" "${pss_kb:-0}" <<'PY'
import sys
rss = int(sys.argv[2]) * 1024
t0, t1, s0, s1, hz = (int(x) for x in sys.argv[3:8])
pss = int(sys.argv[8]) * 1024
if sys.argv[1]:
    held = int(sys.argv[1]) * 1e6
    goal = held * 1.1 + 64e6
    print(f"resident memory {rss / 1e6:.1f} MB with {sys.argv[1]} MB held; goal <= {goal / 1e6:.1f} MB: "
          f"{'met' if rss <= goal else 'NOT met'}")
else:
    print(f"resident memory {rss / 1e6:.1f} MB (the goal: <= held x 1.1 + 64 MB, held from recorder_bench)")
print(f"proportional memory (PSS) {pss / 1e6:.1f} MB beside the resident {rss / 1e6:.1f} MB")
print(f"app CPU {100 * (t1 - t0) / hz / 10:.2f} % of a core, {(s1 - s0) / 10:.0f} wake-ups a second")
PY
echo "strace -c -f, 10 s (while the buffer is full):"
cat "$work/strace.txt"
echo "app_bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"
