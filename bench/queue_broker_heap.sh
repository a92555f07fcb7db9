#!/usr/bin/env bash
# Large packages against a persistent broker of a 384 MB heap, ActiveMQ's memory limit and
# qelhost's settings left at their defaults (too heavy for the tests, which show the same at a 16 MB
# limit): a 256 MiB package either comes back whole or its publish fails and leaves nothing; a
# package of 3,000 entries comes back whole, and the broker still takes and gives a small package
# afterwards. Prints each step's time and qelhost's peak memory. By hand:
#   bench/queue_broker_heap.sh [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
export QEL_MODULE_PATH=${QEL_MODULE_PATH:-$build/modules}
qelhost=$build/host/qelhost
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-heap.XXXXXX")
broker=$work/broker
trap '"$root/tests/peers/activemq.sh" stop "$broker" >/dev/null 2>&1; [ -n "${QEL_KEEP:-}" ] || rm -rf "$work"' EXIT
export QEL_QUEUE_STORE=$work/store
unset QEL_QUEUE_BROKER_MEMORY
QEL_TEST_BROKER_PERSISTENT=1 QEL_TEST_BROKER_HEAP=384m "$root/tests/peers/activemq.sh" start "$broker" ||
  { echo "FAIL: the broker did not start"; exit 1; }
export QEL_QUEUE_BROKER=stomp://127.0.0.1:$(sed -n 's/^QEL_TEST_BROKER_PORT=//p' "$broker/broker.env")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Runs qelhost, prints its time and peak memory, keeps its output in $work/$1.out.
timed() {
  local tag=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/$tag.time" "$qelhost" "$@" > "$work/$tag.out" 2>&1
  local rc=$?
  read -r secs kib < <(tail -1 "$work/$tag.time")
  printf '%-10s rc %d  %6.1f s  %5d MiB\n' "$tag" "$rc" "$secs" $((kib / 1024))
  return $rc
}
messages() { "$qelhost" queue browse "$1" 2>/dev/null | grep -c .; }

head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
if timed publish publish --to QUEUE --location mqseries://HB/BIG --file "$work/big.bin"; then
  timed retrieve retrieve --from FROM_QUEUE --location mqseries://HB/BIG --into "$work/big" || fail "$(cat "$work/retrieve.out")"
  cmp -s "$work/big.bin" "$work/big/big.bin" || fail "the 256 MiB package published with success and did not come back whole"
else
  grep -q "memoryUsage" "$work/publish.out" || fail "the refusal does not name the broker's memory limit: $(cat "$work/publish.out")"
  [ "$(messages HB/BIG)" = 0 ] || fail "the refused publish left $(messages HB/BIG) messages"
fi
rm -rf "$work/big.bin" "$work/big"

mkdir "$work/many"
for i in $(seq 3000); do echo "entry $i" > "$work/many/f$i.txt"; done
args=()
for i in $(seq 3000); do args+=(--text-file "$work/many/f$i.txt"); done
timed many-put publish --to QUEUE --location mqseries://HB/MANY "${args[@]}" || fail "$(tail -3 "$work/many-put.out")"
timed many-get retrieve --from FROM_QUEUE --location mqseries://HB/MANY --into "$work/back" ||
  fail "$(tail -3 "$work/many-get.out")"
diff -rq --exclude=library "$work/many" "$work/back" > /dev/null || fail "the 3,000 entries did not come back whole"

echo small > "$work/small.txt"
timed small-put publish --to QUEUE --location mqseries://HB/AFTER --text-file "$work/small.txt" &&
  timed small-get retrieve --from FROM_QUEUE --location mqseries://HB/AFTER --into "$work/after" &&
  cmp -s "$work/small.txt" "$work/after/small.txt" || fail "the broker no longer serves a small package"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
