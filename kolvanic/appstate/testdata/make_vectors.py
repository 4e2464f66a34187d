#!/usr/bin/env python3
# Writes mac_vectors.json: fixed key expansions and MACs of app-state sync,
# computed with Python's hmac and the cryptography package's HKDF, apart from
# the C++ code they check. Run from this folder.
import hashlib
import hmac
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def be64(n):
    return n.to_bytes(8, "big")


def pattern(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


out = {"expand": [], "content": [], "snapshot": [], "patch": [], "index": []}

for key_data in [b"", pattern(32, 1), b"shared app state key"]:
    k = hkdf(key_data, b"Ombrix Mutation Keys", 160)
    out["expand"].append({"keyData": key_data.hex(), "keys": [k[i:i + 32].hex() for i in range(0, 160, 32)]})

value_key = pattern(32, 9)
for op, key_id, data in [
    (0, b"\x00\x00\x00\x01", pattern(48, 3)),
    (1, b"\x00\x00\x00\x01", pattern(48, 3)),
    (0, b"\x00\x00\x00\x02", pattern(48, 3)),
    (0, b"\x00\x00\x00\x01\x00", pattern(48, 3)),
    (0, b"", pattern(16, 5)),
]:
    mac = hmac.new(value_key, bytes([op + 1]) + key_id + data + be64(len(key_id) + 1), hashlib.sha512).digest()[:32]
    out["content"].append({"operation": op, "keyID": key_id.hex(), "data": data.hex(), "key": value_key.hex(),
                           "mac": mac.hex()})

snap_key = pattern(32, 21)
for h, version, name in [
    (bytes(128), 0, "regular"),
    (pattern(128, 4), 1, "regular"),
    (pattern(128, 4), 0x0102030405060708, "critical_block"),
]:
    mac = hmac.new(snap_key, h + be64(version) + name.encode(), hashlib.sha256).digest()
    out["snapshot"].append({"hash": h.hex(), "version": version, "name": name, "key": snap_key.hex(),
                            "mac": mac.hex()})

patch_key = pattern(32, 33)
for snapshot_mac, blobs, version, name in [
    (pattern(32, 2), [], 7, "regular_low"),
    (pattern(32, 2), [pattern(80, 1), pattern(32, 6)], 7, "regular_low"),
    (b"", [pattern(96, 8)], 300, "regular_high"),
]:
    data = snapshot_mac + b"".join(b[-32:] for b in blobs) + be64(version) + name.encode()
    mac = hmac.new(patch_key, data, hashlib.sha256).digest()
    out["patch"].append({"snapshotMAC": snapshot_mac.hex(), "valueBlobs": [b.hex() for b in blobs],
                         "version": version, "name": name, "key": patch_key.hex(), "mac": mac.hex()})

index_key = pattern(32, 45)
for index in [b'["mute","123@s.example"]', b"[]"]:
    out["index"].append({"index": index.decode(), "key": index_key.hex(),
                         "mac": hmac.new(index_key, index, hashlib.sha256).digest().hex()})

with open("mac_vectors.json", "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")
