// kestrane's exports are the shared primitives of wire/ (crc.cpp, xor.cpp,
// session_key.cpp). Seeing both public headers in one unit makes the
// compiler reject any drift between their declarations.
#include "kestrane.h"
#include "lumbravexion_tessel.h"
