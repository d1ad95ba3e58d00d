#!/usr/bin/env python3
"""The price lookup as a short single-process script would serve it: the yardstick for the
connector's CPU per lookup (bench/products/run.sh).

    reference_server.py <data folder> <port>

Answers GET /api/product/<barcode> over HTTP/1.1 keep-alive from the data folder's DataHub
catalog with one SELECT per barcode, after checking the bearer token against the terminals in
devices.json (read once at start). The reply has the connector's shape for a found product.
"""

import asyncio
import json
import os
import sqlite3
import sys
from pathlib import Path

LOOKUP = (
    "SELECT p.name, CASE WHEN v.unit<>'' THEN v.unit ELSE p.base_unit END, "
    "v.price_found, v.retail_price, v.second_price_found, v.second_price, v.stock_found, "
    "v.stock, i.sha256 "
    "FROM barcodes b "
    "JOIN products p ON p.external_id=b.external_id "
    "JOIN variants v ON v.external_id=b.external_id AND v.characteristic_id=b.characteristic_id "
    "LEFT JOIN product_images i ON i.rowid=(SELECT f.rowid FROM product_images f "
    "WHERE f.external_id=b.external_id ORDER BY f.sort_order, f.image_id LIMIT 1) "
    "WHERE b.barcode=? AND (SELECT value FROM catalog_meta WHERE key='ready')='1' LIMIT 1"
)


def number(found, value):
    return float(value) if found and value not in (None, "") else None


class Catalog:
    def __init__(self, data):
        # The catalog the connector answers from: BENCH_CATALOG=synced puts it in HTTP_DB.
        if os.environ.get("BENCH_CATALOG") == "synced":
            path = Path(data) / "HTTP_DB" / "catalog.sqlite3"
        else:
            path = Path(data) / "DataHub" / "catalog.db"
        self.db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, check_same_thread=False)
        self.db.execute("PRAGMA mmap_size=4294967296")
        devices = json.loads((Path(data) / "devices.json").read_text("utf-8"))
        records = devices.get("devices", devices) if isinstance(devices, dict) else devices
        self.tokens = {d["token"] for d in records if d.get("token")}

    def reply(self, target, token):
        if token not in self.tokens:
            return 401, {"detail": "unauthorized"}
        barcode = target.removeprefix("/api/product/").strip()
        row = self.db.execute(LOOKUP, (barcode,)).fetchone()
        if row is None:
            return 200, {"ok": False, "error": "not_found", "barcode": barcode}
        name, unit, pf, price, spf, second, sf, stock, sha = row
        return 200, {
            "ok": True, "barcode": barcode, "name": name, "unit": unit,
            "retail_price": number(pf, price), "second_price": number(spf, second),
            "stock": number(sf, stock), "source": "manager_data_hub",
            "photo_url": f"/api/store-gateway/v1/images/{sha}" if sha else "",
        }


class Connection(asyncio.Protocol):
    def __init__(self, catalog):
        self.catalog = catalog
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while (end := self.buffer.find(b"\r\n\r\n")) >= 0:
            head, self.buffer = self.buffer[:end].decode("latin-1"), self.buffer[end + 4:]
            lines = head.split("\r\n")
            target = lines[0].split(" ")[1]
            token = ""
            for line in lines[1:]:
                key, _, value = line.partition(":")
                if key.lower() == "authorization":
                    token = value.strip().removeprefix("Bearer ")
            status, body = self.catalog.reply(target, token)
            payload = json.dumps(body, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode()
            self.transport.write(
                b"HTTP/1.1 %d OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (status, len(payload), payload))


async def serve(data, port):
    catalog = Catalog(data)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(catalog), "127.0.0.1", port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(serve(sys.argv[1], int(sys.argv[2])))
