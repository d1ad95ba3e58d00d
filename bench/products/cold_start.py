"""A connector's start on a catalog that is not in the page cache, as after a reboot.

    python3 cold_start.py <scanlume-connector> <data folder> <token> <products> [seconds]

Drops the DataHub catalog's files from the page cache, starts the connector on the folder and,
from four threads, asks it for random barcodes of the catalog from the moment its port opens,
for `seconds` (20) after that. Every barcode is in the catalog and the live source is out of
reach, so any reply but 200 is a lookup that failed over. Prints the port's and the first
answer's time after the start, the lookups, the failed ones and the slowest.
"""

import http.client
import os
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path


def drop_from_cache(path):
    if not path.exists():
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary, data, token, products = sys.argv[1], Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20.0
    catalog = data / "DataHub" / "catalog.db"
    for suffix in ("", "-wal", "-shm"):
        drop_from_cache(Path(str(catalog) + suffix))
    port = free_port()
    env = dict(os.environ, SCANLUME_CONNECTOR_DATA=str(data),
               SCANLUME_CONNECTOR_LISTEN=f"127.0.0.1:{port}")
    started = time.monotonic()
    with open(data / "cold-start.log", "ab") as log:
        server = subprocess.Popen([binary], env=env, stderr=log)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None:
                    sys.exit("the connector ended before it listened")
                time.sleep(0.01)
        port_open = time.monotonic() - started
        until = time.monotonic() + seconds
        lock = threading.Lock()
        results = {"lookups": 0, "failed": 0, "slowest": 0.0, "first": None, "statuses": {}}

        def ask():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            headers = {"Authorization": f"Bearer {token}"}
            while time.monotonic() < until:
                barcode = "2%012d" % random.randrange(products)
                begun = time.monotonic()
                conn.request("GET", f"/api/product/{barcode}", headers=headers)
                reply = conn.getresponse()
                reply.read()
                ended = time.monotonic()
                with lock:
                    results["lookups"] += 1
                    results["slowest"] = max(results["slowest"], ended - begun)
                    results["statuses"][reply.status] = results["statuses"].get(reply.status, 0) + 1
                    if reply.status != 200:
                        results["failed"] += 1
                    elif results["first"] is None:
                        results["first"] = ended - started

        threads = [threading.Thread(target=ask) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first = results["first"]
        print(f"port open {port_open:.2f} s after the start; first answer "
              f"{'none' if first is None else f'{first:.2f} s'}; lookups {results['lookups']}, "
              f"failed {results['failed']} (target 0), slowest {results['slowest'] * 1000:.0f} ms; "
              f"statuses {results['statuses']}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
