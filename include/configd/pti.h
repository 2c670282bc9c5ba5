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

extern CONFIGD_API char *ptifile; /* "/etc/path_to_inst" */
extern CONFIGD_API pti_entry **pinfolist;
extern CONFIGD_API int pti_entries;
extern CONFIGD_API htable_t pti_by_ni;
extern CONFIGD_API htable_t pti_by_nbs;

/*
 * None of these ends the sample or allocates. Slots point into pinfolist and
 * stay valid until the table is refilled or freed.
 */

/*
 * Binary search of pinfolist: the slot of driver/instance, or, for a negative
 * instance, of any entry of the driver; null when absent, for an empty table
 * or a null name.
 */
CONFIGD_API pti_entry **get_pti(const char *device, int instance);
/* The first slot of the driver (lowest instance), or null. */
CONFIGD_API pti_entry **get_pti_first(const char *device);
/* The entry whose physical_name equals the name (linear scan), or null. */
CONFIGD_API pti_entry *get_pti_bypathname(const char *physical_name);
/* qsort comparator over pinfolist slots: by device (bytes), then instance. */
CONFIGD_API int pticmp_di(const void *a, const void *b);
/* Zeroes the flags of every entry of pinfolist. */
CONFIGD_API void clear_pti_flags(void);
/* Lists a null-terminated entry array on standard output; null prints the header only. */
CONFIGD_API void print_pti_info(pti_entry **list);
/* Frees the entries (through pti_by_ni), both tables and pinfolist; zeroes the globals. */
CONFIGD_API void free_pti_data(void);
/* Frees one entry and its strings; null is ignored. */
CONFIGD_API void free_pti(pti_entry *entry);

CONFIGD_END_DECLS

#endif
