#!/bin/bash
# Figures of the desktop program, paired with phone-sim over TLS on a private
# Xvfb display with trayer and a private session bus:
#   start to tray icon (from the start-up log line), CPU of the whole process
#   and of its UI thread over 60 s while signed in, RSS signed in and while
#   usb-host-emu streams a tone both ways.
# usage: bench/tray/tray_figures.sh [build/bin]
set -u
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
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14+$15}' "$1"; }

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 2>/dev/null & echo "pid $!"; wait)
read -r _ XV <&3; pids+=("$XV"); read -r DNUM <&3
export DISPLAY=:$DNUM XDG_RUNTIME_DIR=$W/run
dbus-daemon --session --fork --print-address=1 --print-pid=1 > "$W/dbus.txt"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$W/dbus.txt"); pids+=("$(sed -n 2p "$W/dbus.txt")")
trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 & pids+=($!)
PP=$(port); UP=$(port)
printf '[common]\nAutoIP=0\nPhoneIP=127.0.0.1\nPhonePort=%s\nUsbipPort=%s\nSyslogPort=%s\nTransType=1\nLang=0\n' \
  "$PP" "$UP" "$(port)" > "$W/app/Mirelta/Ostrelle/Quellin.ini"
sleep 1
sleep 100000 > "$W/simin" & pids+=($!)
"$B/phone-sim" --port "$PP" --tls < "$W/simin" > "$W/sim.log" 2>&1 & pids+=($!)
sleep 0.5
APPDATA=$W/app "$B/ostrelle" > "$W/ost.log" 2>&1 & OST=$!; pids+=($OST)
LOG=$W/app/Mirelta/Ostrelle/Quellin.log
for _ in $(seq 200); do grep -q "STATUS_PAIREDSIGNIN" "$LOG" 2>/dev/null && break; sleep 0.1; done
stamp() { grep -m1 "$1" "$LOG" | sed 's/.*:\([0-9][0-9]\.[0-9]*\)\].*/\1/'; }
echo "start-up log line to tray icon shown: $(echo "($(stamp "tray icon shown") - $(stamp start_up))*1000" | bc) ms"
sleep 5
HZ=$(getconf CLK_TCK)
a=$(ticks /proc/$OST/stat); m=$(ticks /proc/$OST/task/$OST/stat)
sleep 60
b=$(ticks /proc/$OST/stat); n=$(ticks /proc/$OST/task/$OST/stat)
echo "CPU over 60 s signed in: whole process $(echo "scale=2; ($b-$a)*100/$HZ/60" | bc) %, UI thread $(echo "scale=2; ($n-$m)*100/$HZ/60" | bc) %"
echo "RSS signed in: $(awk '/VmRSS/ {print $2, $3}' /proc/$OST/status)"
"$B/usb-host-emu" --port "$UP" --play tone:1000 --capture "$W/cap.wav" --seconds 20 > "$W/emu.log" 2>&1 & EMU=$!
sleep 10
echo "RSS while streaming: $(awk '/VmRSS/ {print $2, $3}' /proc/$OST/status)"
wait "$EMU"; echo "usb-host-emu: $(tail -1 "$W/emu.log")"
echo "RSS peak: $(awk '/VmHWM/ {print $2, $3}' /proc/$OST/status)"
kill -TERM "$OST"; wait "$OST"; echo "ostrelle ended with $?"
