/*
 * nlist.h - one symbol of a kernel name list, as the kernel memory reader
 * (kvm.h) and the system interface layer that answers it share it.
 */
#ifndef CONFIGD_NLIST_H
#define CONFIGD_NLIST_H

/* One symbol of a name list; the array ends with an entry whose n_name is null. */
struct nlist {
    const char *n_name;
    unsigned long n_value;
    short n_scnum;
    unsigned short n_type;
    char n_sclass;
    char n_numaux;
};

#endif
