/*
 * kvm.h - a small reader of kernel memory and kernel symbols, for modules.
 * None of its failures ends the sample.
 */
#ifndef CONFIGD_KVM_H
#define CONFIGD_KVM_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/* One symbol of a name list; the array ends with an entry whose n_name is null. */
struct nlist {
    const char *n_name;
    unsigned long n_value;
    short n_scnum;
    unsigned short n_type;
    char n_sclass;
    char n_numaux;
};

/* Opens "/dev/kmem" read-only; the descriptor, negative on failure. */
CONFIGD_API int config_kvm_open(void);
/* Reads len bytes at a 32-bit kernel address: bytes read, or -1. */
CONFIGD_API int config_kvm_read(uint32_t addr, void *buf, int len);
/* Looks the symbols up in "/dev/ksyms"; the system call's result. */
CONFIGD_API int config_kvm_nlist(struct nlist *nl);
CONFIGD_API void config_kvm_close(void);

CONFIGD_END_DECLS

#endif
