#!/usr/bin/env bash
# qelhost publish killed with SIGKILL half-way through a large file, on the embedded store: on a
# transactional queue its open transaction is gone after the next open of the queue; on a plain
# queue `qelhost queue clean` removes what it put and keeps the complete package before it.
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qkilled store
db=$QEL_QUEUE_STORE/QK.qdb
count() { sqlite3 "$db" "$1" 2>/dev/null || echo -1; }

head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
printf 'kept\n' > "$work/small.txt"
"$qelhost" queue define QK/T --transactional >/dev/null || fail "define QK/T"
"$qelhost" queue define QK/P >/dev/null || fail "define QK/P"

# Starts a publish of the big file to $1 and kills it once $2 counts more than 20 rows (looked at
# for up to 4 minutes: a loaded machine may be slow to start it).
publish_and_kill() {
  "$qelhost" publish --to QUEUE --location "mqseries://$1" --file "$work/big.bin" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 4800); do
    [ "$(count "$2")" -gt 20 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || fail "the publish to $1 ended before it was killed"
  wait "$pid" 2>/dev/null
}

publish_and_kill QK/T "SELECT count(*) FROM messages WHERE txn != 0"
[ "$(count "SELECT count(*) FROM owners")" = 1 ] || fail "the open transaction has no owner on record"
"$qelhost" queue browse QK/T >/dev/null || fail "browse QK/T"
[ "$(count "SELECT count(*) FROM messages")" = 0 ] || fail "the killed transaction's messages stay: $(count "SELECT count(*) FROM messages")"
[ "$(count "SELECT count(*) FROM owners")" = 0 ] || fail "the killed transaction's owner stays"

"$qelhost" publish --to QUEUE --location mqseries://QK/P --text-file "$work/small.txt" --description kept >/dev/null ||
  fail "publish the small package"
before=$(count "SELECT count(*) FROM messages")
publish_and_kill QK/P "SELECT count(*) - $before FROM messages"
"$qelhost" queue browse QK/P >/dev/null || fail "browse QK/P"
[ "$(count "SELECT count(*) FROM messages")" -gt "$before" ] || fail "an open removed what a plain queue shows"
"$qelhost" queue clean QK/P | grep -q "messages left by ended publishers or interrupted removals removed" || fail "clean QK/P"
[ "$(count "SELECT count(*) FROM messages")" = "$before" ] || fail "clean left $(count "SELECT count(*) FROM messages") of $before"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QK/P --into "$work/out" >/dev/null 2>&1 || fail "retrieve QK/P"
cmp -s "$work/small.txt" "$work/out/small.txt" || fail "the complete package did not come back"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
