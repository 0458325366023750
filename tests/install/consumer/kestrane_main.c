/* Links kestrane alone: it exports names that lumbravexion_tessel also has. */
#include <stdio.h>

#include "kestrane.h"

int main(void) {
  static const uint8_t check[] = "123456789";
  printf("kestrane crc8 %02x\n", lx_crc8(check, 9, 0x07, 0x00));
  printf("kestrane crc16 %04x\n", lx_crc16_ccitt(check, 9, 0x1021, 0xFFFF));
  return 0;
}
