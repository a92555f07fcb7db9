#!/usr/bin/python3
"""A WebDAV package listing of 1,000,000 responses (about 150 MB of multistatus, made by the
hostile peer as it is sent) retrieved by qelhost, against one of 10,000: peak memory (the
child's ru_maxrss) and time, with curl fetching the same listing as the named tool. By hand:
  bench/dav_listing_memory.py build/host/qelhost [COUNT]
QEL_MODULE_PATH must name the modules (build/modules)."""
import os, shutil, signal, subprocess, sys, tempfile, time

qelhost = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="qel-listing-")
port_file = os.path.join(work, "port")
peer = subprocess.Popen([sys.executable, os.path.join(here, "..", "tests", "peers", "hostile_http.py"), port_file,
                         os.path.join(work, "log")])
while not os.path.exists(port_file):
    time.sleep(0.02)
port = int(open(port_file).read())


def measure(args):
    start = time.monotonic()
    with open(os.devnull, "w") as null:
        proc = subprocess.Popen(args, stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss // 1024


try:
    for n in (10000, count):
        url = "http://127.0.0.1:%d/huge/%d/pkg/" % (port, n)
        into = os.path.join(work, "into")
        shutil.rmtree(into, ignore_errors=True)
        rc, seconds, mib = measure([qelhost, "retrieve", "--from", "FROM_WEBDAV", "--location", url, "--into", into])
        crc, cseconds, cmib = measure(["curl", "-s", "-o", "/dev/null", "-X", "PROPFIND", "-H", "Depth: 1", url])
        print("%8d responses: qelhost rc %d, %.2f s, peak %d MiB; curl rc %d, %.2f s, peak %d MiB; time ratio %.2f"
              % (n, rc, seconds, mib, crc, cseconds, cmib, seconds / cseconds if cseconds else 0))
finally:
    peer.send_signal(signal.SIGTERM)
    peer.wait()
    shutil.rmtree(work, ignore_errors=True)
