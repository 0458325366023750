"""The Python side of the main demonstration: the same file is an extension
module and a C library, and the tessel package drives the library's C
functions from Python."""
import lumbravexion_tessel
import tessel

print("== Python host ==")
print("abi_info_py()               ", lumbravexion_tessel.abi_info_py())
print("__all__                     ", lumbravexion_tessel.__all__)
print("tessel.library_version()    ", tessel.library_version())
print("tessel.crc16(b'123456789')  ", hex(tessel.crc16(b"123456789")))
packet = tessel.Sender(31).send("7;D1.1.AYvP5WgA|t1>K.C:TVK|")
print("tessel.Sender.send          ", packet.hex())
print("tessel.Receiver.receive     ", tessel.Receiver(32).receive(packet))
