/*
 * storage.h - storage modules: lookups and the dispatchers that call every
 * loaded module's storagevec slots. A null vector or slot is skipped.
 */
#ifndef CONFIGD_STORAGE_H
#define CONFIGD_STORAGE_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/*
 * The first vector of storagevec_list whose slots 0 and 1 are both set and
 * equal (byte for byte) to name and value; null when either argument is null
 * or nothing matches. The vector belongs to its module. Never ends the sample.
 */
CONFIGD_API storagevec *find_storage_by_prop(const char *name, const char *value);
/* Calls every module's sv_search, in list order. */
CONFIGD_API void search_storage_devices(void);
/* Calls every module's sv_attach with root, in list order. */
CONFIGD_API void attach_storage_devices(devtree_node *root);
/*
 * Asks every module's sv_owns_disk, in list order, with the four arguments;
 * returns 1 at the first nonzero answer (later modules are not asked), else 0
 * (also when no module is loaded).
 */
CONFIGD_API int disk_owned_by_storage_device(devtree_node *ctlr, struct disk_info *disk, const char *name,
                                             int unit);

CONFIGD_END_DECLS

#endif
