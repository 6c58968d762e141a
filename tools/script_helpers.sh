# Shell helpers shared by the demo and the soak run (sourced, not run).

# A port that is free for both TCP and UDP right now, below the system's
# ephemeral range: a port from inside that range may be handed to any
# program's outgoing socket while ours is briefly closed (the media port is
# closed between calls), and the next call could not bind it again.
free_port() {
    local low p
    low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null)
    [ -n "$low" ] && [ "$low" -gt 21000 ] || low=32768
    while :; do
        p=$(( 20000 + RANDOM % (low - 20000) ))
        python3 - "$p" 2>/dev/null <<'PY' && { echo "$p"; return; }
import socket, sys
port = int(sys.argv[1])
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("0.0.0.0", port))
    s.close()
PY
    done
}

# The port phone-sim's log says it listens on.
listening_port() {  # phone-log
    sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$1" | head -1
}

# Ostrelle's configuration for a run against phone-sim on this machine: the
# phone at 127.0.0.1 over TLS, the USB/IP export on the given port, free
# syslog and media ports.
write_config() {  # data-folder phone-port usbip-port
    mkdir -p "$1"
    cat > "$1/Quellin.ini" <<INI
[common]
AutoIP=0
PhoneIP=127.0.0.1
TransType=1
PhonePort=$2
UsbipPort=$3
SyslogPort=$(free_port)
MediaPort=$(free_port)
INI
}

wait_line() {  # file text seconds
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Each check prints its outcome; the names of those that failed collect in failures.
failures=()
check() {  # name, then a command that must succeed
    local name=$1; shift
    if "$@"; then echo "  [ok]   $name"; else echo "  [FAIL] $name"; failures+=("$name"); fi
}
