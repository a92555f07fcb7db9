# Sourced by the qelhost_queue_*.sh tests: the build's qelhost, a work directory removed on exit,
# the queue store in it or the test broker (skips the test when the broker is not running), and the
# failure counter; usage: . qelhost_queue_setup.sh TAG BACKEND
backend=${2:-store}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BUILD_DIR:-$root/build}
export QEL_MODULE_PATH=${QEL_MODULE_PATH:-$build/modules}
qelhost=$build/host/qelhost
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-$1.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QEL_QUEUE_STORE=$work/store
export QEL_QUEUE_BROKER=
if [ "$backend" = broker ]; then
  envfile=${QEL_TEST_BROKER_ENV:-$build/tests/msgqueue/broker/broker.env}
  port=$(sed -n 's/^QEL_TEST_BROKER_PORT=//p' "$envfile" 2>/dev/null)
  [ -n "$port" ] || { echo "no test broker; skipped"; exit 0; }
  export QEL_QUEUE_BROKER=stomp://127.0.0.1:$port
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
