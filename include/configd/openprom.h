/*
 * openprom.h - the requests of the firmware device "/dev/openprom".
 *
 * The one definition of the request values: the library issues them
 * (pdevinfo.h), the system interface layer answers them, and a simulated
 * machine names them in its faults. Each request carries a block of a 32-bit
 * byte count followed by OPROMMAXPARAM bytes (prom_buf in configd.h).
 */
#ifndef CONFIGD_OPENPROM_H
#define CONFIGD_OPENPROM_H

#define OPROMNEXT 0x4F05    /* next sibling of a node (the root after node 0) */
#define OPROMCHILD 0x4F06   /* first child of a node */
#define OPROMGETPROP 0x4F07 /* value of the named property of the current node */
#define OPROMNXTPROP 0x4F08 /* name of the property after the named one */
#define OPROMGETCONS 0x4F0A /* console flags */

/* Capacity of a request block's data area. */
#define OPROMMAXPARAM 32768

/* Console flag: the firmware is an OpenPROM. */
#define OPROMCONS_OPENPROM 0x04

#endif /* CONFIGD_OPENPROM_H */
