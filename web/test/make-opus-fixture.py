#!/usr/bin/env python3
"""Writes web/fixtures/opus-700hz-stereo-20ms.bin: one second of a 700 Hz tone at half scale,
stereo, 48 kHz, as 50 Opus packets of 20 ms, each preceded by its length (16-bit little-endian).
The console plays it when the browser has no WebCodecs Opus encoder. Needs Debian's libopus0."""
import ctypes
import ctypes.util
import math
import os
import struct

lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
lib.opus_encoder_create.restype = ctypes.c_void_p
lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
lib.opus_encode_float.restype = ctypes.c_int32
lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]

RATE, CHANNELS, FRAME, PACKETS, HZ = 48000, 2, 960, 50, 700
err = ctypes.c_int(0)
enc = lib.opus_encoder_create(RATE, CHANNELS, 2049, ctypes.byref(err))  # OPUS_APPLICATION_AUDIO
assert err.value == 0 and enc
out = bytearray()
for p in range(PACKETS):
    pcm = (ctypes.c_float * (FRAME * CHANNELS))()
    for i in range(FRAME):
        v = 0.5 * math.sin(2 * math.pi * HZ * (p * FRAME + i) / RATE)
        pcm[2 * i] = pcm[2 * i + 1] = v
    buf = ctypes.create_string_buffer(4000)
    n = lib.opus_encode_float(enc, pcm, FRAME, buf, 4000)
    assert n > 0, n
    out += struct.pack("<H", n) + buf.raw[:n]
lib.opus_encoder_destroy(enc)
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "opus-700hz-stereo-20ms.bin")
with open(path, "wb") as f:
    f.write(out)
print(f"{path}: {PACKETS} packets, {len(out)} bytes")
