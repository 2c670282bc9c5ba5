/*
 * storage.h - storage modules: lookups and the dispatchers that call every
 * loaded module's storagevec slots. A null vector or slot is skipped.
 */
#ifndef CONFIGD_STORAGE_H
#define CONFIGD_STORAGE_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/* First storagevec whose slots 0 and 1 equal name and value; null if none. */
CONFIGD_API storagevec *find_storage_by_prop(const char *name, const char *value);
CONFIGD_API void search_storage_devices(void);
CONFIGD_API void attach_storage_devices(devtree_node *root);
/* 1 at the first module that owns the disk, else 0. */
CONFIGD_API int disk_owned_by_storage_device(devtree_node *ctlr, struct disk_info *disk,
                                             const char *name, int unit);

CONFIGD_END_DECLS

#endif
