#!/usr/bin/env python3
"""MK500 requests with made-up device ids, none sent twice, from many LAN addresses.

    mk500_flood.py <host> <port> <path> <prefix> <source address>...

One keep-alive connection per source address, each sending GET <path> (/api/mk500/check) with
a new device_id every time, until SIGTERM; then one JSON line on standard output: the ids
sent, the replies by status and the seconds it ran.
"""
import http.client
import json
import signal
import sys
import threading
import time
from collections import Counter


def flood(host, port, target, source, prefix, stop, statuses, lock, sent):
    connection = None
    n = 0
    local = Counter()
    while not stop.is_set():
        n += 1
        path = f"{target}?barcode=2000000000001&device_id={prefix}-{source}-{n}"
        try:
            if connection is None:
                connection = http.client.HTTPConnection(host, port, timeout=30,
                                                        source_address=(source, 0))
            connection.request("GET", path)
            reply = connection.getresponse()
            reply.read()
            local[reply.status] += 1
            if reply.getheader("Connection", "").lower() == "close":
                connection.close()
                connection = None
        except (OSError, http.client.HTTPException) as error:
            local[type(error).__name__] += 1
            if connection is not None:
                connection.close()
            connection = None
    with lock:
        statuses.update(local)
        sent[0] += n


def main():
    host, port, target, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    sources = sys.argv[5:]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    statuses, lock, sent = Counter(), threading.Lock(), [0]
    started = time.monotonic()
    threads = [threading.Thread(target=flood,
                                args=(host, port, target, s, prefix, stop, statuses, lock, sent))
               for s in sources]
    for t in threads:
        t.start()
    while not stop.wait(0.2):
        pass
    for t in threads:
        t.join()
    print(json.dumps({"ids": sent[0], "statuses": {str(k): v for k, v in statuses.items()},
                      "seconds": round(time.monotonic() - started, 1)}))


if __name__ == "__main__":
    main()
