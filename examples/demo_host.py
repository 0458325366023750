"""The Python side of the main demonstration: the same file is an extension
module and a C library that ctypes can call."""
import ctypes
import sys

import lumbravexion_tessel

print("== Python host ==")
print("abi_info_py()               ", lumbravexion_tessel.abi_info_py())
print("__all__                     ", lumbravexion_tessel.__all__)

lib = ctypes.CDLL(lumbravexion_tessel.__file__)
lib.lx_crc16_ccitt.restype = ctypes.c_uint16
lib.lx_crc16_ccitt.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint16, ctypes.c_uint16]
buf = ctypes.create_string_buffer(26)
if lib.lx_tessel_version(buf, ctypes.c_size_t(len(buf))) != 1:
    sys.exit("lx_tessel_version failed")
print("lx_tessel_version via ctypes", buf.value.decode())
print("CRC-16 via ctypes           ", hex(lib.lx_crc16_ccitt(b"123456789", 9, 0x1021, 0xFFFF)))
