#!/usr/bin/env python3
"""Registered MK500 terminals checking prices through a long flood of new MK500 device ids.

    mk500_lockout.py --host H --port P --devices devices.json --seconds S --pace P \\
        --terminal ID=ADDRESS ... --flood ADDRESS ...

The flood sends GET /api/mk500/check with a new device id (never one twice) from one flood
address after another, one request every --pace seconds, so that each address keeps within its
own limit when the pace is 150 s over the number of addresses (4 ids per 10 minutes). Every
--check-every seconds each terminal checks a price from its own address, and devices.json is
read: a terminal whose record is missing or holds another token counts as evicted. At the end
one JSON line on standard output: the flood's replies by status, the flood's records that gave
way, and per terminal its replies by status and its evictions.
"""
import argparse
import http.client
import json
import threading
import time
from collections import Counter

BARCODE = "2000000000001"


def get(args, source, device_id):
    connection = http.client.HTTPConnection(args.host, args.port, timeout=30,
                                            source_address=(source, 0))
    try:
        connection.request("GET", f"/api/mk500/check?barcode={BARCODE}&device_id={device_id}")
        reply = connection.getresponse()
        reply.read()
        return reply.status
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__
    finally:
        connection.close()


def mk500_records(path):
    try:
        with open(path, encoding="utf-8") as f:
            devices = json.load(f)["devices"]
    except (OSError, ValueError, KeyError):
        return None  # caught between the rename and the read: look again next time
    return {d.get("hardware_id") or d.get("device_id"): d.get("token")
            for d in devices if d.get("device_type") == "mk500"}


def flood(args, stop, statuses, admitted):
    n = 0
    next_at = time.monotonic()
    while not stop.is_set():
        source = args.flood[n % len(args.flood)]
        device_id = f"flood-{n}"
        status = get(args, source, device_id)
        statuses[str(status)] += 1
        if status == 200:
            admitted.append(device_id)
        n += 1
        next_at += args.pace
        stop.wait(max(0.0, next_at - time.monotonic()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--devices", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--pace", type=float, required=True)
    parser.add_argument("--check-every", type=float, default=20)
    parser.add_argument("--terminal", action="append", required=True)
    parser.add_argument("--flood", nargs="+", required=True)
    args = parser.parse_args()
    terminals = dict(t.split("=", 1) for t in args.terminal)

    tokens = mk500_records(args.devices) or {}
    missing = [t for t in terminals if t not in tokens]
    if missing:
        raise SystemExit(f"not registered before the flood: {missing}")
    checks = {t: Counter() for t in terminals}
    evictions = Counter()

    stop = threading.Event()
    flood_statuses, admitted = Counter(), []
    flooder = threading.Thread(target=flood, args=(args, stop, flood_statuses, admitted))
    started = time.monotonic()
    flooder.start()
    most = 0
    while True:
        for terminal, source in terminals.items():
            checks[terminal][str(get(args, source, terminal))] += 1
        records = mk500_records(args.devices)
        if records is not None:
            most = max(most, len(records))
            for terminal in terminals:
                if records.get(terminal) != tokens[terminal]:
                    evictions[terminal] += 1
                    tokens[terminal] = records.get(terminal)
        left = args.seconds - (time.monotonic() - started)
        if left <= 0:
            break
        time.sleep(min(args.check_every, left))
    stop.set()
    flooder.join()
    records = mk500_records(args.devices) or {}
    print(json.dumps({
        "seconds": round(time.monotonic() - started, 1),
        "flood": {"statuses": dict(flood_statuses), "admitted": len(admitted),
                  "gave_way": sum(1 for d in admitted if d not in records)},
        "mk500_records_most": most,
        "terminals": {t: {"statuses": dict(checks[t]),
                          "429": checks[t]["429"], "evictions": evictions[t]}
                      for t in terminals},
    }))


if __name__ == "__main__":
    main()
