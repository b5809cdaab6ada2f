"""A small libopus encoder through ctypes, so tests can send real Opus packets."""
import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
_lib.opus_encoder_create.restype = ctypes.c_void_p
_lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
_lib.opus_encode_float.restype = ctypes.c_int32
_lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
                                   ctypes.c_char_p, ctypes.c_int32]
_lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]

OPUS_APPLICATION_AUDIO = 2049


class Encoder:
    def __init__(self, channels=2, rate=48000):
        err = ctypes.c_int(0)
        self.channels = channels
        self._enc = _lib.opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, ctypes.byref(err))
        assert err.value == 0 and self._enc

    def encode(self, pcm_bytes, frames):
        """pcm_bytes: interleaved float32 of `frames` frames; returns one packet."""
        buf = (ctypes.c_float * (frames * self.channels)).from_buffer_copy(pcm_bytes)
        out = ctypes.create_string_buffer(4000)
        n = _lib.opus_encode_float(self._enc, buf, frames, out, 4000)
        assert n > 0, n
        return out.raw[:n]

    def __del__(self):
        if getattr(self, "_enc", None):
            _lib.opus_encoder_destroy(self._enc)
