#!/usr/bin/env python3
# Writes cache_small.kspk and cache_small.kssp straight from the byte tables of the two cache
# files, independently of the C++ writer, for the analysis built in cache_file_test.cpp.
import math
import struct
import sys
import zlib
from pathlib import Path

out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
identity = b"vol:X:/a.wav"
size, mtime = 1234, 1700000000


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def q14(v):
    if math.isnan(v) or math.isinf(v):
        return 0
    s = v * 16384.0
    r = math.floor(abs(s) + 0.5) * (1 if s >= 0 else -1)
    return max(-32768, min(32767, int(r)))


half = f32(0.5 / 16384.0)
nan, inf = float("nan"), float("inf")
levels = [
    (64, 2, [(-1.0, 1.0, 0.5), (-3.0, 2.5, nan), (-half, half, inf), (-0.25, 0.75, f32(0.1))]),
    (256, 1, [(-1.0, 1.0, f32(0.4)), (-0.25, 0.75, f32(0.1))]),
]
frames = bytearray(48)
frames[3] = 255
frames[24 + 2] = 127
frames[24 + 20] = 128
# The colours the colour-frame module gives these two frames.
colours = bytes([220, 133, 0, 133, 130, 255])

payload = bytearray()
for fpp, points, values in levels:
    payload += struct.pack("<QQ", fpp, points)
    for v in values:
        payload += struct.pack("<hhh", *(q14(x) for x in v))
payload += frames + colours
header = b"KSPK" + struct.pack("<HHHIQIHHQQqQII", 4, 4, 24, 1024, len(frames), 48000, 2, len(levels), 100, size, mtime,
                               len(payload), zlib.crc32(payload), len(identity)) + identity
(out / "cache_small.kspk").write_bytes(header + payload)

rows, columns = 160, 3
data = bytes(i % 251 for i in range(rows * columns))
tiles = [data[i:i + rows * 1024] for i in range(0, len(data), rows * 1024)]
spectro = b"KSSP" + struct.pack("<HHIIIQQQqII", 2, rows, 48000, 512, 2048, columns, 0, size, mtime, len(tiles),
                                len(identity)) + identity
spectro += b"".join(struct.pack("<I", zlib.crc32(t)) for t in tiles) + data
(out / "cache_small.kssp").write_bytes(spectro)
