#!/bin/sh
# Builds the guest of the real-kernel test into OUT (cached: a second run
# only checks that the pieces are there): Debian's kernel and its modules
# for vhci-hcd, snd-usb-audio, usbhid, hid-generic and the e1000 network
# card (fetched with apt-get download, unpacked with dpkg -x, dependencies
# from modules.dep), and an initramfs with busybox, usbip, amixer, aplay,
# arecord and the libraries and ALSA configuration they need, started by
# guest-init.sh. Prints the kernel's and the initramfs's paths.
set -eu
OUT=$1
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
cd "$OUT"
if [ ! -s vmlinuz ] || [ ! -d root/lib/modules ]; then
  rm -rf pkg root
  mkdir -p pkg
  pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends:/ { print $2; exit }')
  [ -n "$pkg" ] || { echo "make-guest: no kernel package known to apt" >&2; exit 1; }
  (cd pkg && apt-get download "$pkg" >/dev/null 2>&1) || { echo "make-guest: apt-get download $pkg failed" >&2; exit 1; }
  dpkg -x pkg/*.deb pkg/x
  ver=$(ls pkg/x/lib/modules | head -n 1)
  depmod -b pkg/x "$ver"
  mkdir -p root/lib/modules/"$ver"
  : > root/modules.order
  for m in e1000 vhci-hcd snd-usb-audio usbhid hid-generic; do
    /sbin/modprobe -d pkg/x -S "$ver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" root/lib/modules/"$ver"/
    echo "/lib/modules/$ver/$(basename "$ko")" >> root/modules.order
  done
  cp pkg/x/boot/vmlinuz-"$ver" vmlinuz.tmp
  rm -rf pkg
  mv vmlinuz.tmp vmlinuz
fi
if [ ! -s initramfs.cpio.gz ] || [ "$HERE/guest-init.sh" -nt initramfs.cpio.gz ] ||
   [ "$HERE/make-guest.sh" -nt initramfs.cpio.gz ]; then
  mkdir -p root/bin root/sbin root/dev root/proc root/sys root/tmp root/usr/share
  cp /bin/busybox root/bin/busybox
  for t in sh mount umount insmod ip sleep cat echo grep sed poweroff mkdir ls head tail od \
           seq dd wc cut tr awk sync date printf test kill; do
    ln -sf busybox root/bin/$t
  done
  for b in /usr/sbin/usbip /usr/bin/amixer /usr/bin/aplay /usr/bin/arecord; do
    cp "$b" root/bin/
    ldd "$b" | awk '/=>/ { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
      [ -f "$lib" ] || continue
      mkdir -p root"$(dirname "$lib")"
      cp -L "$lib" root"$lib"
    done
  done
  cp -r /usr/share/alsa root/usr/share/
  cp "$HERE/guest-init.sh" root/init
  chmod +x root/init
  (cd root && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > initramfs.tmp
  mv initramfs.tmp initramfs.cpio.gz
fi
echo "$OUT/vmlinuz $OUT/initramfs.cpio.gz"
