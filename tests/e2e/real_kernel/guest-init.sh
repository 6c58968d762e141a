#!/bin/sh
# The guest's init: loads the modules, brings up qemu's user network,
# attaches the speakerphone from the host's USB/IP export server (rk.port,
# rk.busid on the kernel command line) and drives it as a desktop would:
# plays and records through ALSA, works the mixer, detaches and attaches
# again. Every result goes to the console as an "RK: ..." line; the last is
# "RK: end", then the guest powers off.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /var/run /tmp
arg() { sed -n "s/.*rk\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
say() { echo "RK: $*"; }
for ko in $(cat /modules.order); do insmod "$ko" 2>/dev/null; done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
PORT=$(arg port)
BUSID=$(arg busid)
say "kernel $(cat /proc/sys/kernel/osrelease)"

attach() {
  usbip --tcp-port "$PORT" attach -r 10.0.2.2 -b "$BUSID" >/dev/null 2>&1
  i=0
  while [ ! -e /proc/asound/card0/id ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
  # The mixer exists once the card is registered; give the driver's own
  # probing of the controls a moment to end.
  sleep 0.5
  if [ -e /proc/asound/card0/id ]; then say "attach ok"; else say "attach failed"; fi
}
cget() {
  amixer -c 0 cget "name='$1'" | sed -n 's/^ *: values=/RK: get '"$1"' = /p'
}
cset() {
  amixer -c 0 -q cset "name='$1'" "$2" && say "set $1 = $2"
  sleep 0.4
}

attach
for f in /sys/bus/usb/devices/*/idVendor; do
  d=$(dirname "$f")
  [ "$(cat "$d/idProduct")" = "b016" ] && say "usb $(cat "$d/idVendor"):b016 $(cat "$d/product")"
done
say "card $(cat /proc/asound/card0/id)"
amixer -c 0 contents | sed -n "s/.*name='\(.*\)'.*/RK: control \1/p; s/.*| dBminmax-min=\(.*\),max=\(.*\)/RK: dB \1 \2/p; s/.*type=INTEGER.*min=\([0-9-]*\),max=\([0-9-]*\).*/RK: range \1 \2/p"
ls /sys/class/hidraw 2>/dev/null | sed 's/^/RK: hidraw /'
for d in /sys/bus/hid/devices/*; do
  [ -e "$d/uevent" ] && say "hid $(sed -n 's/^HID_NAME=//p' "$d/uevent") driver $(basename "$(readlink "$d/driver")")"
done
say "mark enumerated"
sleep 0.5

# Two seconds of a constant 0x4141 to the speaker, one second from the microphone.
dd if=/dev/zero bs=64000 count=1 2>/dev/null | tr '\000' 'A' |
  aplay -q -D hw:0,0 -f S16_LE -r 16000 -c 1 -t raw - && say "play ok"
arecord -q -D hw:0,0 -f S16_LE -r 16000 -c 1 -t raw -d 1 /tmp/rec.raw && say "record $(wc -c < /tmp/rec.raw) bytes"
say "recbytes $(od -A n -t x1 -j 16000 -N 32 /tmp/rec.raw | tr -d '\n')"

say "mark mixer"
cset 'Headset Capture Switch' off
cset 'Headset Capture Switch' on
cset 'PCM Playback Switch' off
cset 'PCM Playback Volume' 48
cget 'PCM Playback Volume'
cget 'PCM Playback Switch'
cget 'Headset Capture Switch'

usbip detach -p 00 >/dev/null 2>&1
i=0
while [ -e /proc/asound/card0/id ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
say "mark replug"
attach
cget 'PCM Playback Volume'
cget 'PCM Playback Switch'
say "end"
sync
poweroff -f
