/*
 * pti.h - the instance table: physical device names against driver names and
 * instance numbers. The library only reads it; a platform module fills it.
 *
 * pinfolist is a null-terminated array sorted in pticmp_di order (device,
 * then instance); pti_by_ni maps makekey_ni(device, instance) to the entry
 * and owns the entries; pti_by_nbs is the filler's and owns nothing.
 */
#ifndef CONFIGD_PTI_H
#define CONFIGD_PTI_H

#include "configd.h"
#include "hash.h"

CONFIGD_BEGIN_DECLS

extern CONFIGD_API char *ptifile;           /* "/etc/path_to_inst" */
extern CONFIGD_API pti_entry **pinfolist;
extern CONFIGD_API int pti_entries;
extern CONFIGD_API htable_t pti_by_ni;
extern CONFIGD_API htable_t pti_by_nbs;

/* The slot of pinfolist holding driver/instance (any instance if negative), or null. */
CONFIGD_API pti_entry **get_pti(const char *device, int instance);
CONFIGD_API pti_entry **get_pti_first(const char *device);
CONFIGD_API pti_entry *get_pti_bypathname(const char *physical_name);
CONFIGD_API int pticmp_di(const void *a, const void *b);
CONFIGD_API void clear_pti_flags(void);
CONFIGD_API void print_pti_info(pti_entry **list);
CONFIGD_API void free_pti_data(void);
CONFIGD_API void free_pti(pti_entry *entry);

CONFIGD_END_DECLS

#endif
