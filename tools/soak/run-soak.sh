#!/usr/bin/env bash
# A long run of the whole bridge, run by `./run soak [MINUTES]`: the ASan
# build of Ostrelle (headless), phone-sim and usb-host-emu streaming both
# ways with SRTP. A call ends and a new one starts every minute, the host
# detaches and imports again every five, the phone changes its key in the
# middle of a call every ten. At the end it checks: no LeakSanitizer report,
# RSS growth under 1 MB after the first minute, the two audio clocks in step
# in every call (the host's pacing statistics), every call's audio intact.
set -uo pipefail
bin=$(cd "${1:-build-asan/bin}" && pwd)
minutes=${2:-60}
work=$(mktemp -d /tmp/ostrelle-soak.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT

PHONE_TONE=440
HOST_TONE=1000
CALL_SECONDS=57      # streaming per call; with the gap, one call a minute
CALL_GAP_MS=3000     # both interfaces idle: the stream closes after 2 s
CALLS_PER_IMPORT=${SOAK_CALLS_PER_IMPORT:-5}   # the host detaches every five minutes
REKEY_EVERY_S=${SOAK_REKEY_EVERY_S:-600}  # shorter for a short run
RSS_LIMIT_KB=1024
MAX_SILENT=2         # 10 ms blocks a call may lose (the end-to-end tests allow the same)
REKEY_MAX_SILENT=150 # a key change costs the restart: half a second of failures, then re-invite

. "$(dirname "${BASH_SOURCE[0]}")/../script_helpers.sh"

echo "== Ostrelle soak, $minutes min (work folder $work)"
# The default quarantine keeps 256 MB of freed memory mapped, which would
# hide any growth of the program's own; a small one still catches most uses
# after free.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=256
mkfifo "$work/phone.in"
"$bin/phone-sim" --port 0 --tls --media-tone $PHONE_TONE --record "$work/phone.wav" \
    < "$work/phone.in" > "$work/phone.log" 2>&1 &
pids+=($!)
exec 4> "$work/phone.in"
wait_line "$work/phone.log" "listening on" 10 || { echo "phone-sim did not start"; cat "$work/phone.log"; exit 1; }
phone_port=$(listening_port "$work/phone.log")

usbip_port=$(free_port)
data="$work/Mirelta/Ostrelle"
write_config "$data" "$phone_port" "$usbip_port"
APPDATA="$work" "$bin/ostrelle" --headless < /dev/null > "$work/ostrelle.log" 2>&1 &
ostrelle_pid=$!
pids+=($ostrelle_pid)
wait_line "$work/ostrelle.log" "STATUS_PAIREDSIGNIN" 30 || { echo "Ostrelle did not pair"; cat "$work/ostrelle.log"; exit 1; }
start=$(date +%s)

# RSS of Ostrelle every 10 s: seconds since the start, kB.
(
    while kill -0 "$ostrelle_pid" 2>/dev/null; do
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$ostrelle_pid/status" 2>/dev/null)
        [ -n "$rss" ] && echo "$(( $(date +%s) - start )) $rss" >> "$work/rss.log"
        sleep 10
    done
) &
pids+=($!)
# The phone's key, changed half a minute into every tenth call.
(
    t=$(( REKEY_EVERY_S + 30 ))
    while [ $t -lt $(( minutes * 60 )) ]; do
        sleep $(( t - ($(date +%s) - start) ))
        echo "rekey" >&4
        echo "$(( $(date +%s) - start ))" >> "$work/rekeys.log"
        t=$(( t + REKEY_EVERY_S ))
    done
) &
pids+=($!)

calls_left=$minutes
import=0
while [ $calls_left -gt 0 ]; do
    import=$(( import + 1 ))
    n=$(( calls_left < CALLS_PER_IMPORT ? calls_left : CALLS_PER_IMPORT ))
    echo "-- import $import: $n calls"
    "$bin/usb-host-emu" --port "$usbip_port" --host linux --play tone:$HOST_TONE \
        --capture "$work/host-$import.wav" --seconds $CALL_SECONDS --calls $n \
        --call-gap-ms $CALL_GAP_MS --hid-poll > "$work/host-$import.log" 2>&1
    rc=$?
    [ $rc -eq 0 ] || echo "  usb-host-emu import $import exited $rc"
    calls_left=$(( calls_left - n ))
    sleep 3  # the last call's stream closes, the phone records it
done

echo "-- teardown"
kill -TERM "$ostrelle_pid"
wait "$ostrelle_pid"
ostrelle_rc=$?
echo "quit" >&4
sleep 1

echo "-- report"
# Audio of every call, both ways. A call the phone re-keyed may lose the
# restart's share; the phone numbers its streams, a restart is one more.
rekeyed_host_calls=" "
if [ -f "$work/rekeys.log" ]; then
    while read -r at; do rekeyed_host_calls+="$(( at / 60 + 1 )) "; done < "$work/rekeys.log"
fi
audio_bad=0
call=0
for i in $(seq 1 $import); do
    for f in "$work/host-$i.wav" $(ls "$work/host-$i"-*.wav 2>/dev/null | sort -t- -k3 -n); do
        [ -f "$f" ] || continue
        call=$(( call + 1 ))
        allow=$MAX_SILENT
        case "$rekeyed_host_calls" in *" $call "*) allow=$REKEY_MAX_SILENT ;; esac
        if "$bin/demo-wav-check" "$f" --tone $PHONE_TONE --max-silent $allow > "$f.check" 2>&1; then r=ok; else r=FAILED; audio_bad=$(( audio_bad + 1 )); fi
        printf '  call %2d phone -> PC: silent blocks %s (allowed %s): %s\n' $call \
            "$(sed -n 's/silent_blocks: //p' "$f.check")" $allow $r
    done
done
phone_calls=0
for f in $(sed -n 's/.*# media recorded to //p' "$work/phone.log"); do
    phone_calls=$(( phone_calls + 1 ))
    if "$bin/demo-wav-check" "$f" --tone $HOST_TONE --max-silent $REKEY_MAX_SILENT > "$f.check" 2>&1; then r=ok; else r=FAILED; audio_bad=$(( audio_bad + 1 )); fi
    printf '  stream %2d PC -> phone: silent blocks %s: %s\n' $phone_calls \
        "$(sed -n 's/silent_blocks: //p' "$f.check")" $r
done

# The audio clocks: per call, how much audio the host's playback and capture
# replies carried (a Linux host sends 6 ms playback transfers and 1 ms capture
# ones, so the reply counts differ; the bytes must not).
drift_bad=0
for log in "$work"/host-*.log; do
    paste <(sed -n 's/^playback: requests [0-9]* replies \([0-9]*\) errors [0-9]* bytes \([0-9]*\) .*avg \([0-9.]*\).*/\1 \2 \3/p' "$log") \
          <(sed -n 's/^capture: requests [0-9]* replies \([0-9]*\) errors [0-9]* bytes \([0-9]*\) .*avg \([0-9.]*\).*/\1 \2 \3/p' "$log")
done > "$work/pacing.txt"
while read -r pb pb_bytes pb_avg cp cp_bytes cp_avg; do
    d=$(( pb_bytes > cp_bytes ? pb_bytes - cp_bytes : cp_bytes - pb_bytes ))
    # 32 bytes a millisecond each way: at most 30 ms apart over a call.
    [ $d -le 960 ] || drift_bad=$(( drift_bad + 1 ))
done < "$work/pacing.txt"
echo "  pacing per call (playback replies, bytes, avg ms; capture replies, bytes, avg ms):"
sed 's/^/    /' "$work/pacing.txt"

# Growth is the peak of the last minute over the peak of the second: single
# samples swing by a megabyte or so with the allocator's caches.
end_s=$(tail -1 "$work/rss.log" | awk '{print $1}')
rss_first=$(awk '$1 >= 60 && $1 < 120 && $2 > m {m = $2} END {print m + 0}' "$work/rss.log")
rss_last=$(awk -v e="${end_s:-0}" '$1 >= e - 60 && $2 > m {m = $2} END {print m + 0}' "$work/rss.log")
rss_max=$(awk '$1 >= 60 && $2 > m {m = $2} END {print m + 0}' "$work/rss.log")
echo "  RSS peak in the second minute: $rss_first kB, in the last minute: $rss_last kB, highest after the first minute: $rss_max kB"
leaks=$(grep -c 'ERROR: LeakSanitizer' "$work/ostrelle.log")
asan=$(grep -c 'ERROR: AddressSanitizer\|runtime error:' "$work/ostrelle.log")
restarts=$(grep -c 'for restart pc-audio' "$data/Quellin.log" 2>/dev/null)
echo "  imports $import, host calls $call, phone streams $phone_calls, key changes $(wc -l 2>/dev/null < "$work/rekeys.log" || echo 0), restarts $restarts"

echo "-- checks"
check "Ostrelle ended in order" test $ostrelle_rc -eq 0
check "no LeakSanitizer report" test "$leaks" -eq 0
check "no AddressSanitizer or UBSan report" test "$asan" -eq 0
check "RSS growth under $RSS_LIMIT_KB kB after the first minute" \
    test "${rss_first:-0}" -gt 0 -a $(( rss_last - ${rss_first:-0} )) -lt $RSS_LIMIT_KB
check "every call's audio intact both ways" test $audio_bad -eq 0
check "the audio clocks in step in every call" test $drift_bad -eq 0
check "one call a minute" test $call -eq $minutes

if [ ${#failures[@]} -ne 0 ]; then
    echo "== soak FAILED (${#failures[@]} checks); logs kept in $work"
    exit 1
fi
echo "== soak passed (logs in $work)"
