#!/usr/bin/env bash
# Packages larger than a persistent broker holds in memory: ActiveMQ browses only what it has paged
# in, so such a package would publish and never be found. Against a persistent broker of its own
# with a 16 MB memory limit: publish refuses a 24 MiB package (nothing visible on a transactional
# queue; on a plain one what it had put is taken off again and the package before it stays), also
# when QEL_QUEUE_BROKER_MEMORY claims far more (a browse does not find what it put, so it is taken
# off before success is reported), and an 8 MiB package goes and comes back afterwards.
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qlarge store
own_broker=$work/broker
QEL_TEST_BROKER_PERSISTENT=1 QEL_TEST_BROKER_MEMORY=16mb "$root/tests/peers/activemq.sh" start "$own_broker" ||
  { echo "FAIL: the test broker did not start"; exit 1; }
port=$(sed -n 's/^QEL_TEST_BROKER_PORT=//p' "$own_broker/broker.env")
export QEL_QUEUE_BROKER=stomp://127.0.0.1:$port
export QEL_QUEUE_BROKER_MEMORY=$((16 * 1024 * 1024))

head -c $((24 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$work/fits.bin"
"$qelhost" queue define LB/T --transactional > /dev/null || fail "define LB/T"
messages() { "$qelhost" queue browse "$1" 2>/dev/null | grep -c .; }

refused() {   # queue, what its browse may show afterwards at most
  if "$qelhost" publish --to QUEUE --location "mqseries://$1" --file "$work/big.bin" > "$work/$2.out" 2>&1; then
    fail "a package larger than the broker's memory limit published to $1"
  fi
  grep -q "<systemUsage><memoryUsage" "$work/$2.out" || fail "the refusal on $1 does not name the broker setting: $(cat "$work/$2.out")"
  grep -q "QEL_QUEUE_BROKER_MEMORY" "$work/$2.out" || fail "the refusal on $1 does not name QEL_QUEUE_BROKER_MEMORY"
}
refused LB/T transactional
[ "$(messages LB/T)" -le 1 ] || fail "the refused transactional publish left $(messages LB/T) lines on LB/T"
printf 'kept\n' > "$work/kept.txt"
"$qelhost" publish --to QUEUE --location mqseries://LB/P --text-file "$work/kept.txt" > /dev/null 2>&1 ||
  fail "publish a small package to LB/P"
before=$(messages LB/P)
refused LB/P plain
[ "$(messages LB/P)" = "$before" ] || fail "the refused plain publish left $(messages LB/P) lines on LB/P, not $before"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://LB/P --into "$work/kept" > /dev/null 2>&1 ||
  fail "retrieve LB/P after the refusal"
cmp -s "$work/kept.txt" "$work/kept/kept.txt" || fail "the package put before the refused one did not come back"
grep -q "stay there" "$work/plain.out" && fail "the refused plain publish says its messages stay"

# The setting far above the broker's limit: the refusal comes from the browse after the puts, which
# looks again until the broker wait limit and then names what it found.
QEL_QUEUE_BROKER_WAIT=5 QEL_QUEUE_BROKER_MEMORY=$((64 * 1024 * 1024 * 1024)) "$qelhost" publish --to QUEUE \
  --location mqseries://LB/V --file "$work/big.bin" > "$work/unchecked.out" 2>&1 && fail "a package the broker cannot show published"
grep -q "does not show the [0-9]* messages just put whole within [0-9]* s.*: the first of them is found, the last .* is not" \
  "$work/unchecked.out" && grep -q "<systemUsage><memoryUsage" "$work/unchecked.out" ||
  fail "the refusal after the puts: $(cat "$work/unchecked.out")"
[ "$(messages LB/V)" = 0 ] || fail "the refused package left $(messages LB/V) lines on LB/V"

"$qelhost" publish --to QUEUE --location mqseries://LB/F --file "$work/fits.bin" > "$work/fits.out" 2>&1 ||
  fail "an 8 MiB package did not publish: $(cat "$work/fits.out")"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://LB/F --into "$work/out" > "$work/fits.in" 2>&1 ||
  fail "the 8 MiB package was not retrieved: $(cat "$work/fits.in")"
cmp -s "$work/fits.bin" "$work/out/fits.bin" || fail "the 8 MiB package came back changed"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
