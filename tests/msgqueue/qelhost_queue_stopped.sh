#!/usr/bin/env bash
# qelhost publish stopped by SIGINT or SIGTERM half-way through a large file: the publish takes off
# what it had put (a plain queue keeps the package before it; a transactional one shows nothing),
# says so in its failed line, and ends by the signal. Usage: qelhost_queue_stopped.sh store|broker.
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qstopped "${1:-store}"

head -c $((60 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
printf 'kept\n' > "$work/small.txt"
lines() { "$qelhost" queue browse "$1" 2>/dev/null | grep -c .; }
"$qelhost" queue define QS/T --transactional >/dev/null || fail "define QS/T"
"$qelhost" queue define QS/P >/dev/null || fail "define QS/P"
"$qelhost" publish --to QUEUE --location mqseries://QS/P --text-file "$work/small.txt" >/dev/null 2>&1 ||
  fail "publish the small package"
before=$(lines QS/P)

# Waits (up to a minute) until the publish $1 has read a few MiB of the big file: the stop then
# lands part-way however slow the machine is. QEL_TEST_STOP_AFTER adds a pause in seconds.
wait_reading() {
  local fd pos
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || return 0
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$work/big.bin" ] || continue
      pos=$(awk '/^pos:/ {print $2}' "/proc/$1/fdinfo/${fd##*/}" 2>/dev/null)
      if [ "${pos:-0}" -ge $((4 * 1024 * 1024)) ]; then
        sleep "${QEL_TEST_STOP_AFTER:-0}"
        return 0
      fi
    done
    sleep 0.1
  done
}

# Publishes the big file to $1 and stops it with $2 once the publish has written for a while.
publish_and_stop() {
  "$qelhost" publish --to QUEUE --location "mqseries://$1" --file "$work/big.bin" >/dev/null 2>"$work/stop.err" &
  local pid=$!
  wait_reading "$pid"
  kill -0 "$pid" 2>/dev/null || fail "the publish to $1 ended before it was stopped: $(cat "$work/stop.err")"
  kill "-$2" "$pid"
  wait "$pid"
  local rc=$?
  [ "$rc" = $((128 + $(kill -l "$2"))) ] || fail "the stopped publish to $1 ended with $rc: $(cat "$work/stop.err")"
  grep -q "^qelhost publish: failed: QUEUE mqseries://$1: The publish to $1 was stopped by a signal; what it had begun is undone. (status 0x80149a61)$" \
    "$work/stop.err" || fail "the stopped publish to $1 does not say so: $(cat "$work/stop.err")"
  grep -q "did not finish" "$work/stop.err" && fail "the stopped publish to $1 has a second stop line: $(cat "$work/stop.err")"
}

publish_and_stop QS/T INT
[ "$(lines QS/T)" = 0 ] || fail "the stopped transactional publish left $(lines QS/T) lines on QS/T"
publish_and_stop QS/P TERM
[ "$(lines QS/P)" = "$before" ] || fail "the stopped plain publish left $(lines QS/P) lines on QS/P, not $before"
"$qelhost" queue clean QS/P >"$work/clean.out" 2>&1 || fail "clean QS/P"
grep -q "^[1-9][0-9]* messages left by ended publishers" "$work/clean.out" && fail "clean found messages the stop had left: $(cat "$work/clean.out")"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QS/P --into "$work/out" >/dev/null 2>&1 || fail "retrieve QS/P"
cmp -s "$work/small.txt" "$work/out/small.txt" || fail "the package before the stopped one did not come back"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
