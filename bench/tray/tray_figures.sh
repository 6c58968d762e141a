#!/bin/bash
# Figures of the desktop program, paired with phone-sim over TLS on a private
# Xvfb display with trayer (or without a tray: --no-tray) and a private session
# bus: start to tray icon (from the start-up log line), CPU and wake-ups
# (voluntary context switches) of the whole process and of its UI thread over
# 60 s while signed in, RSS signed in and while usb-host-emu streams a tone
# both ways. Fails (exit 1, with the logs) when the phone does not sign in or
# the stream does not end well: no figure is printed from a run that did not pair.
# usage: bench/tray/tray_figures.sh [--no-tray] [build/bin]
set -u
TRAY=1
if [ "${1:-}" = --no-tray ]; then TRAY=0; shift; fi
B=$(cd "${1:-build/bin}" && pwd)
W=$(mktemp -d /tmp/ostrelle-tray-figures.XXXXXX)
mkdir -p "$W/app/Mirelta/Ostrelle" "$W/run"
chmod 700 "$W/run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$W"
}
trap cleanup EXIT
LOG=$W/app/Mirelta/Ostrelle/Quellin.log
fail() {
  echo "FAILED: $*" >&2
  for f in "$W/sim.log" "$W/ost.log" "$LOG" "$W/emu.log"; do
    [ -s "$f" ] && { echo "--- $f (last 20 lines)" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14+$15}' "$1"; }
# Voluntary context switches (the times a thread went to sleep and was woken).
wakes() { awk '/^voluntary_ctxt_switches/ {print $2}' "$1" 2>/dev/null || echo 0; }
# "tid wakes" for every thread of a process.
thread_wakes() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(wakes "$t/status")"; done; }

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 2>/dev/null & echo "pid $!"; wait)
read -r _ XV <&3; pids+=("$XV"); read -r DNUM <&3
export DISPLAY=:$DNUM XDG_RUNTIME_DIR=$W/run
dbus-daemon --session --fork --print-address=1 --print-pid=1 > "$W/dbus.txt"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$W/dbus.txt"); pids+=("$(sed -n 2p "$W/dbus.txt")")
if [ "$TRAY" = 1 ]; then
  trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 & pids+=($!)
fi
PP=$(port); UP=$(port)
printf '[common]\nAutoIP=0\nPhoneIP=127.0.0.1\nPhonePort=%s\nUsbipPort=%s\nSyslogPort=%s\nTransType=1\nLang=0\n' \
  "$PP" "$UP" "$(port)" > "$W/app/Mirelta/Ostrelle/Quellin.ini"
sleep 1
# The phone's input: a fifo made before the phone starts, held open here
# (read and write, so neither side waits for the other) for the whole run.
mkfifo "$W/simin" || fail "cannot make $W/simin"
exec 4<> "$W/simin"
"$B/phone-sim" --port "$PP" --tls < "$W/simin" > "$W/sim.log" 2>&1 & SIM=$!; pids+=($SIM)
for _ in $(seq 50); do grep -q "listening on" "$W/sim.log" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on" "$W/sim.log" || fail "phone-sim did not start"
APPDATA=$W/app "$B/ostrelle" > "$W/ost.log" 2>&1 & OST=$!; pids+=($OST)
for _ in $(seq 200); do grep -q "STATUS_PAIREDSIGNIN" "$LOG" 2>/dev/null && break; sleep 0.1; done
grep -q "STATUS_PAIREDSIGNIN" "$LOG" 2>/dev/null || fail "the phone did not sign in within 20 s"
stamp() { grep -m1 "$1" "$LOG" | sed 's/.*:\([0-9][0-9]\.[0-9]*\)\].*/\1/'; }
if [ "$TRAY" = 1 ]; then
  grep -q "tray icon shown" "$LOG" || fail "no tray icon was shown"
  echo "start-up log line to tray icon shown: $(echo "($(stamp "tray icon shown") - $(stamp start_up))*1000" | bc) ms"
else
  grep -q "no system tray" "$LOG" || fail "a tray was found where none should be"
  echo "no tray: the status window stands in"
fi
sleep 5
HZ=$(getconf CLK_TCK)
a=$(ticks /proc/$OST/stat); m=$(ticks /proc/$OST/task/$OST/stat)
thread_wakes "$OST" > "$W/wakes0"
sleep 60
b=$(ticks /proc/$OST/stat); n=$(ticks /proc/$OST/task/$OST/stat)
thread_wakes "$OST" > "$W/wakes1"
kill -0 "$SIM" 2>/dev/null || fail "phone-sim ended during the idle minute"
echo "CPU over 60 s signed in: whole process $(echo "scale=2; ($b-$a)*100/$HZ/60" | bc) %, UI thread $(echo "scale=2; ($n-$m)*100/$HZ/60" | bc) %"
# Threads present at both ends of the minute.
join "$W/wakes0" "$W/wakes1" | while read -r tid w0 w1; do
  echo "$tid $(cat /proc/$OST/task/"$tid"/comm 2>/dev/null | tr ' ' _) $((w1 - w0))"
done > "$W/wakes"
awk -v ui="$OST" '{ all += $3; if ($1 == ui) u = $3 }
  END { printf "wake-ups/s over 60 s signed in: whole process %.1f, UI thread %.1f\n", all / 60, u / 60 }' "$W/wakes"
sort -k3,3nr "$W/wakes" | awk '$3 > 0 { printf "  thread %s %s: %.1f/s\n", $1, $2, $3 / 60 }'
echo "RSS signed in: $(awk '/VmRSS/ {print $2, $3}' /proc/$OST/status)"
"$B/usb-host-emu" --port "$UP" --play tone:1000 --capture "$W/cap.wav" --seconds 20 > "$W/emu.log" 2>&1 & EMU=$!
sleep 10
echo "RSS while streaming: $(awk '/VmRSS/ {print $2, $3}' /proc/$OST/status)"
wait "$EMU"; EMU_RC=$?
RESULT=$(tail -1 "$W/emu.log")
echo "usb-host-emu: $RESULT"
[ "$EMU_RC" = 0 ] && [ "$RESULT" = "result: ok" ] || fail "usb-host-emu ended with $EMU_RC: $RESULT"
echo "RSS peak: $(awk '/VmHWM/ {print $2, $3}' /proc/$OST/status)"
kill -TERM "$OST"; wait "$OST"; RC=$?; echo "ostrelle ended with $RC"
[ "$RC" = 0 ] || fail "ostrelle ended with $RC"
