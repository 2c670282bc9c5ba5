/*
 * kvm.h - a small reader of kernel memory and kernel symbols, for modules.
 * None of its failures ends the sample.
 */
#ifndef CONFIGD_KVM_H
#define CONFIGD_KVM_H

#include "configd.h"
#include "nlist.h" /* struct nlist */

CONFIGD_BEGIN_DECLS

/*
 * Opens "/dev/kmem" read-only and keeps the descriptor for config_kvm_read:
 * the descriptor, or a negative value after "kvmopen: can't open %s". A
 * device already open is closed first. Never ends the sample.
 */
CONFIGD_API int config_kvm_open(void);
/*
 * Reads len bytes at a 32-bit kernel address into buf (the caller's, at least
 * len bytes): the count read, which is short after a logged "kvm_read:
 * read(%d bytes) => %d bytes", or -1 for address 0, a negative length or a
 * null buffer (nothing read), a failed positioning, or a failed read.
 * Addresses wider than 32 bits cannot be named.
 */
CONFIGD_API int config_kvm_read(uint32_t addr, void *buf, int len);
/* Resolves the symbols of nl (in place) from "/dev/ksyms": the system call's result. */
CONFIGD_API int config_kvm_nlist(struct nlist *nl);
/* Closes the kernel memory device; nothing happens when it is not open. */
CONFIGD_API void config_kvm_close(void);

CONFIGD_END_DECLS

#endif
