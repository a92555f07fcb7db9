#!/usr/bin/env bash
# The test broker: Debian's ActiveMQ in the foreground with its own configuration folder, one STOMP
# connector on a free 127.0.0.1 port (and an OpenWire one for ActiveMQ's own producer and consumer
# tools), JMX and advisories off, no persistence.
#   activemq.sh start DIR   starts it, waits until it accepts connections, writes DIR/broker.env
#                           (QEL_TEST_BROKER_PORT, QEL_TEST_BROKER_OPENWIRE_PORT, QEL_TEST_BROKER_PID)
#   activemq.sh stop DIR    stops it by its pid
#   activemq.sh restart DIR [kill]
#                           stops it (SIGTERM, or SIGKILL with kill) and starts it again on the same
#                           ports with the same configuration and data: a persistent broker keeps
#                           what it had stored
# QEL_TEST_BROKER_HEAP sets its Java heap (default 256m); QEL_TEST_BROKER_PERSISTENT=1 keeps messages
# in a KahaDB store; QEL_TEST_BROKER_MEMORY (e.g. 16mb) sets its memory limit.
set -euo pipefail
cmd=$1 dir=$2
home=/usr/share/activemq
start_once() {
  rm -rf "$dir" && mkdir -p "$dir/conf" "$dir/data"
  if [[ ! -f $home/bin/activemq.jar ]] || ! command -v java >/dev/null; then
    echo "activemq or java is not installed" >&2
    exit 1
  fi
  free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  port=$(free_port)
  openwire=$(free_port)
  persistent=false store= usage=
  if [[ ${QEL_TEST_BROKER_PERSISTENT:-} == 1 ]]; then
    persistent=true store="<persistenceAdapter><kahaDB directory=\"$dir/data/kahadb\"/></persistenceAdapter>"
  fi
  [[ -n ${QEL_TEST_BROKER_MEMORY:-} ]] &&
    usage="<systemUsage><systemUsage><memoryUsage><memoryUsage limit=\"$QEL_TEST_BROKER_MEMORY\"/></memoryUsage></systemUsage></systemUsage>"
  cat >"$dir/conf/activemq.xml" <<XML
<beans xmlns="http://www.springframework.org/schema/beans"
       xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
       xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans.xsd
         http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="qeltest" useJmx="false"
          advisorySupport="false" persistent="$persistent" dataDirectory="$dir/data">
    <!-- A browse sees only the messages the broker has paged in (400 by default): a package's
         header comes after all its entries' messages, so the window must hold the whole queue. -->
    <destinationPolicy>
      <policyMap>
        <policyEntries>
          <policyEntry queue=">" maxBrowsePageSize="1000000" maxPageSize="1000000"/>
        </policyEntries>
      </policyMap>
    </destinationPolicy>
    $store
    $usage
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:$port?transport.tcpNoDelay=true"/>
      <transportConnector name="openwire" uri="tcp://127.0.0.1:$openwire"/>
    </transportConnectors>
  </broker>
</beans>
XML
  launch "$port" "$openwire"
}

# Starts the broker of DIR's configuration and waits until it accepts connections on port.
launch() {
  local port=$1 openwire=$2
  rm -f "$dir/broker.ended"
  opens=(--add-reads=java.xml=java.logging
         --add-opens java.base/java.security=ALL-UNNAMED --add-opens java.base/java.net=ALL-UNNAMED
         --add-opens java.base/java.lang=ALL-UNNAMED --add-opens java.base/java.util=ALL-UNNAMED
         --add-opens java.naming/javax.naming.spi=ALL-UNNAMED --add-opens java.rmi/sun.rmi.transport.tcp=ALL-UNNAMED
         --add-opens java.base/java.util.concurrent=ALL-UNNAMED
         --add-opens java.base/java.util.concurrent.atomic=ALL-UNNAMED)
  # Without the descriptors of whoever started it: a socket of a test's own (a proxy's) that the
  # broker held open would outlive its close.
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [[ $fd -gt 2 ]] && eval "exec $fd>&-" 2>/dev/null
    done
    exec setsid java "-Xmx${QEL_TEST_BROKER_HEAP:-256m}" "${opens[@]}" -Dactivemq.home=$home -Dactivemq.base="$dir" \
      -Dactivemq.conf="$dir/conf" -Dactivemq.data="$dir/data" -jar $home/bin/activemq.jar start \
      "xbean:file:$dir/conf/activemq.xml" >>"$dir/broker.log" 2>&1 </dev/null
  ) &
  pid=$!
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the broker ended at start; see $dir/broker.log" >&2
      touch "$dir/broker.ended"
      return 1
    fi
    # Ready when the port answers STOMP's CONNECT: another process that took the port does not.
    if /usr/bin/python3 - "$port" 2>/dev/null <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.5)
s.settimeout(2)
s.sendall(b"CONNECT\naccept-version:1.2\nhost:localhost\n\n\0")
sys.exit(0 if s.recv(9).startswith(b"CONNECTED") else 1)
PY
    then
      printf 'QEL_TEST_BROKER_PORT=%s\nQEL_TEST_BROKER_OPENWIRE_PORT=%s\nQEL_TEST_BROKER_PID=%s\n' \
        "$port" "$openwire" "$pid" >"$dir/broker.env"
      return 0
    fi
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  echo "the broker did not accept connections within 60 s" >&2
  return 1
}

stop_pid() {   # pid, signal
  local pid=$1
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill "-$2" "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
}
env_value() { sed -n "s/^$1=//p" "$dir/broker.env"; }

case "$cmd" in
start)
  # A port picked free can be taken by another process before the broker binds it: a broker that
  # ends at start is tried again with new ports before it counts as down.
  for attempt in 1 2 3; do
    if start_once; then exit 0; fi
    [[ -f $dir/broker.ended ]] || break
    echo "the broker ended at start (attempt $attempt); its log ends:" >&2
    tail -n 5 "$dir/broker.log" >&2 || true
  done
  exit 1
  ;;
stop)
  [[ -f $dir/broker.env ]] || exit 0
  stop_pid "$(env_value QEL_TEST_BROKER_PID)" TERM
  rm -f "$dir/broker.env"
  ;;
restart)
  [[ -f $dir/broker.env ]] || { echo "no broker started in $dir" >&2; exit 1; }
  port=$(env_value QEL_TEST_BROKER_PORT) openwire=$(env_value QEL_TEST_BROKER_OPENWIRE_PORT)
  stop_pid "$(env_value QEL_TEST_BROKER_PID)" "$([[ ${3:-} == kill ]] && echo KILL || echo TERM)"
  launch "$port" "$openwire"
  ;;
esac
