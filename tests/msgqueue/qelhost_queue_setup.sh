# Sourced by the qelhost_queue_*.sh tests: the build's qelhost, a work directory removed on exit,
# the queue store in it or the test broker, and the failure counter; usage:
# . qelhost_queue_setup.sh TAG BACKEND. The broker is the ctest fixture's (QEL_TEST_BROKER_ENV
# names its file); without it, outside ctest, one of the test's own is started and stopped at
# exit. A broker that cannot be had fails the test.
backend=${2:-store}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BUILD_DIR:-$root/build}
export QEL_MODULE_PATH=${QEL_MODULE_PATH:-$build/modules}
qelhost=$build/host/qelhost
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-$1.XXXXXX")
own_broker=
cleanup() {
  [ -n "$own_broker" ] && "$root/tests/peers/activemq.sh" stop "$own_broker"
  rm -rf "$work"
}
trap cleanup EXIT
export QEL_QUEUE_STORE=$work/store
export QEL_QUEUE_BROKER=
if [ "$backend" = broker ]; then
  envfile=${QEL_TEST_BROKER_ENV:-}
  if [ -z "$envfile" ]; then
    own_broker=$work/broker
    "$root/tests/peers/activemq.sh" start "$own_broker" || { echo "FAIL: the test broker did not start"; exit 1; }
    envfile=$own_broker/broker.env
  fi
  port=$(sed -n 's/^QEL_TEST_BROKER_PORT=//p' "$envfile" 2>/dev/null)
  [ -n "$port" ] || { echo "FAIL: no test broker ($envfile)"; exit 1; }
  export QEL_QUEUE_BROKER=stomp://127.0.0.1:$port
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
