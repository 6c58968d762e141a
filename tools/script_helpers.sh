# Shell helpers shared by the demo and the soak run (sourced, not run).

# A TCP port on the loopback that nothing listens on.
free_port() {
    local p
    while :; do
        p=$(( 20000 + RANDOM % 30000 ))
        (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
    done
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
