/*
 * disks.cpp - disk discovery.
 *
 * The scan of the raw-disk directory is not built yet: a sample's disk step
 * lets the RAID layer and the storage modules run their per-sample search,
 * as disk discovery does at its start, and records no disks.
 */
#include "configd/configd.h"
#include "configd/internal.h"
#include "configd/storage.h"

int disk_search(int) {
    check_kelvara();
    search_storage_devices();
    return 0;
}
