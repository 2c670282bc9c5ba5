// pti.cpp - the instance table: physical device names against driver names
// and instance numbers.
//
// The library only reads the table. Whoever fills it (the platform module,
// from the file named by ptifile) builds the entries, pinfolist in pticmp_di
// order, pti_by_ni keyed by makekey_ni(device, instance), and pti_by_nbs
// keyed as it likes; pti_by_ni owns the entries.

#include "configd/pti.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/misc.h"

/* ======================================================================== */
/* State                                                                    */
/* ======================================================================== */

char *ptifile = const_cast<char *>("/etc/path_to_inst");
pti_entry **pinfolist = nullptr;
int pti_entries = 0;
htable_t pti_by_ni = nullptr;
htable_t pti_by_nbs = nullptr;

namespace {

void release_pti(void *data) { free_pti(static_cast<pti_entry *>(data)); }

}  // namespace

/* ======================================================================== */
/* Lookups                                                                  */
/* ======================================================================== */

pti_entry **get_pti(const char *device, int instance) {
    if (pti_entries <= 0 || pinfolist == nullptr || device == nullptr) return nullptr;
    int low = 0;
    int high = pti_entries - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = strcmp(device, pinfolist[mid]->device);
        // A negative instance accepts any entry of the driver. The instances
        // are compared rather than subtracted: the difference of two ints
        // from the filler need not fit an int.
        if (cmp == 0 && instance >= 0) {
            int have = pinfolist[mid]->instance;
            cmp = (instance > have) - (instance < have);
        }
        if (cmp < 0)
            high = mid - 1;
        else if (cmp > 0)
            low = mid + 1;
        else
            return &pinfolist[mid];
    }
    return nullptr;
}

pti_entry **get_pti_first(const char *device) {
    pti_entry **slot = get_pti(device, -1);
    if (slot == nullptr) return nullptr;
    // Step back over the earlier entries of the same driver.
    while (slot > pinfolist && strcmp(slot[-1]->device, device) == 0) slot--;
    return slot;
}

pti_entry *get_pti_bypathname(const char *physical_name) {
    if (physical_name == nullptr || pinfolist == nullptr) return nullptr;
    for (pti_entry **slot = pinfolist; *slot != nullptr; slot++)
        if ((*slot)->physical_name != nullptr && strcmp((*slot)->physical_name, physical_name) == 0)
            return *slot;
    return nullptr;
}

int pticmp_di(const void *a, const void *b) {
    const pti_entry *x = *static_cast<pti_entry *const *>(a);
    const pti_entry *y = *static_cast<pti_entry *const *>(b);
    int cmp = strcmp(x->device, y->device);
    if (cmp != 0) return cmp;
    // The sign of the instances' difference, computed without overflow.
    return (x->instance > y->instance) - (x->instance < y->instance);
}

void clear_pti_flags(void) {
    if (pinfolist == nullptr) return;
    for (pti_entry **slot = pinfolist; *slot != nullptr; slot++) (*slot)->flags = 0;
}

/* ======================================================================== */
/* Listing and freeing                                                      */
/* ======================================================================== */

void print_pti_info(pti_entry **list) {
    printf("\n**** path_to_inst data ****\n");
    if (list == nullptr) return;
    for (; *list != nullptr; list++) {
        const pti_entry *e = *list;
        printf("device %s board %d upa-mid %d slot %x instance %d\n\t  binding_name %s physical_name %s\n",
               e->device, e->board, e->upa_mid, static_cast<unsigned>(e->slot), e->instance,
               e->binding_name ? e->binding_name : e->device, e->physical_name);
    }
}

void free_pti_data(void) {
    h_destroy(pti_by_ni, release_pti);
    h_destroy(pti_by_nbs, nullptr);
    // The entries went with pti_by_ni; only the array itself is left.
    free(pinfolist);
    pti_by_ni = nullptr;
    pti_by_nbs = nullptr;
    pinfolist = nullptr;
    pti_entries = 0;
}

void free_pti(pti_entry *entry) {
    if (entry == nullptr) return;
    free(entry->physical_name);
    free(entry->aux_str);
    free(entry->device);
    free(entry->binding_name);
    free(entry);
}
