/*
 * cr.cpp - the sampling cycle: one call of do_main is one sample.
 *
 * The first call initialises the module (locale, message domain, host name,
 * the platform module, the storage modules); every call then runs the
 * collectors, the assembly, change detection, the node-type cache and, when
 * needed, the topology file, in one fixed order. This file also owns the
 * exported option variables, the two change counters and the tape-monitor
 * switch.
 *
 * A fatal exit leaves a sample wherever it stood. The cycle marks a sample
 * as in progress for its whole length; when the next do_main finds the mark
 * still set, it first lets every stage release what the abandoned sample left
 * behind (the *_recover hooks of internal.h) and then samples normally.
 */
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configd/cache.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "internal.h"
#include "sysif/sysif.h"

/* ------------------------------------------------------------------------ */
/* Exported option variables and globals                                     */
/* ------------------------------------------------------------------------ */

int Xflg = 1;
int Tflg = 0;
int ailmode = 0;
int Cflg = 0;
int fflg = 0;
int samplecount = 0;
int samplemax = 1;
int samplerate = 30;
int oflg = 0, pflg = 0, rflg = 0, tflg = 0, dflg = 0, eflg = 0, Dflg = 0, gflg = 0;
char *banner_name = nullptr;
char *tinfile = nullptr;
char tibuf[16];
int sys_clock_freq = 0;

char *hostname = nullptr;

/* ------------------------------------------------------------------------ */
/* Module state                                                              */
/* ------------------------------------------------------------------------ */

int first_call = 1;
int first_sample = 1;
int reread_prom = 0;
int tape_monitoring = 1;
const char *tape_disable_file = "/tmp/Velmo_DISABLETAPEMON";
int node_removed = 0;
int number_model_changed = 0;
int number_config_changed = 0;

namespace {

constexpr char tape_notice[] = "Disabling the Tape Drive Monitoring Feature";
constexpr char message_domain[] = "QXRT_OST_OSCMD";
constexpr char no_hostname[] = "not found";

/* Set from the start of sample() to its end: found set, the last sample was abandoned. */
int sample_in_progress = 0;
/* Set around server_init(): found set, initialisation was abandoned half-way. */
int init_in_progress = 0;
/*
 * Nodes were added or removed and the topology file has not been rewritten
 * since. Normally set and cleared within one sample; it survives a sample
 * abandoned between change detection and the rewrite, so that the next
 * sample still publishes the change (its own comparison no longer sees it).
 */
int topology_stale = 0;
/* The copy that initialisation stored in hostname. */
char *hostname_copy = nullptr;

/*
 * The marker file can be trusted only when it is a plain file that root or
 * this process's own user created: it lives in a directory every user can
 * write, and anyone else could otherwise switch tape monitoring off.
 */
bool marker_trusted(const struct stat &st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

/*
 * Reads the PROM tree into root_node and board_list. A copy still present
 * here was completed by a first sample that was then abandoned; the first
 * sample's steps repeat, so that copy is released before it is read again,
 * instead of doubling the board list.
 */
void read_prom(void) {
    if (root_node != nullptr || board_list != nullptr) free_prom_data();
    do_prominfo(0);
}

/*
 * Runs every stage's recovery hook after an abandoned sample. The PROM copy
 * goes first (its device may still be open), then the kernel copy, the
 * directory scans of disk and tape discovery (which also return to the
 * working directory they left), the tree that assembly left in rootp_cur,
 * the node-type cache, the remaining process-wide leftovers and an
 * interrupted interface scan (socket, stream, alarm). Tape records live for
 * one sample only and are dropped as at the end of every sample.
 */
void recover_abandoned_sample(void) {
    prom_recover();
    kdev_recover();
    disks_recover();
    tapes_recover();
    devtree_recover();
    cache_recover();
    misc_recover();
    textif_recover();
    networks_recover();
    free_tape_data();
    /*
     * A copy discarded by the recovery that no first sample will read again
     * is read at the start of this sample, as after a module's request.
     */
    if (!first_sample && root_node == nullptr && board_list == nullptr) reread_prom = 1;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Host entry points                                                         */
/* ------------------------------------------------------------------------ */

void do_main(void) {
    if (sample_in_progress) {
        recover_abandoned_sample();
        sample_in_progress = 0;
    }
    if (first_call) {
        if (init_in_progress) modules_recover();
        init_in_progress = 1;
        server_init();
        init_in_progress = 0;
        first_call = 0;
    }
    sample();
}

int get_prom_changed_value(int *value, int selector) {
    if (value != nullptr) *value = selector == 0 ? number_model_changed : number_config_changed;
    return 0;
}

int checkTapeDriveMon(void) {
    if (!tape_monitoring) return 0;

    /* A missing marker is the normal case; a link or a stranger's file is left alone. */
    struct stat st;
    if (sif_lstat(tape_disable_file, &st) != 0 || !marker_trusted(st)) return 1;

    /*
     * Open without following a link and without waiting on a FIFO, then make
     * sure that what was opened is still the file examined above.
     */
    int fd = sif_open(tape_disable_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 1;
    struct stat fst;
    bool same =
        sif_fstat(fd, &fst) == 0 && marker_trusted(fst) && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino;
    sif_close(fd);
    if (!same) return 1;

    /* The marker is consumed; failures to delete it change nothing. */
    sif_unlink(tape_disable_file);
    ddlPrintf("info", tape_notice);
    tape_monitoring = 0;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Initialisation and one sample                                             */
/* ------------------------------------------------------------------------ */

void server_init(void) {
    sif_setlocale(LC_ALL, "");
    sif_textdomain(message_domain);

    char name[300];
    const char *found = no_hostname;
    if (sif_sysinfo(SI_HOSTNAME, name, sizeof name) >= 0) {
        name[sizeof name - 1] = '\0';
        found = name;
    }
    /*
     * An initialisation that is repeated after a fatal exit replaces its
     * earlier copy; only the library's own copy is released.
     */
    char *copy = cfstrdup(found);
    free(hostname_copy);
    hostname = hostname_copy = copy;

    machine_config();
    storage_config();
}

void sample(void) {
    CONFIGD_ASSERT(machv != NULL);
    sample_in_progress = 1;

    /*
     * Slots that must be present are still tested: a module that leaves one
     * empty has nothing to do at that point, and the host is not crashed.
     */
    if (machv->mv_sample_start) machv->mv_sample_start(0);

    if (first_sample) {
        read_prom();
        if (machv->mv_prom_first) machv->mv_prom_first(0);
        if (machv->mv_prom_first_done) machv->mv_prom_first_done();
    }
    /*
     * The request is cleared only once the copy has been read: a read that
     * ends fatally is tried again at the next sample instead of leaving the
     * assembly without boards for good.
     */
    if (reread_prom) {
        read_prom();
        reread_prom = 0;
    }

    /*
     * Change detection needs the previous tree's names and values only: kept
     * compact, its nodes' memory serves the kernel copy and the new tree.
     */
    compact_previous_tree();
    do_kdevinfo();
    if (machv->mv_kdev_done) machv->mv_kdev_done(0);

    disk_search(0);
    if (checkTapeDriveMon()) tape_search(0);
    network_search(0);

    combine_data();
    mark_io_nodes(rootp_cur, 0);
    /*
     * The assembly, with the module calls inside it, is the kernel copy's
     * last reader: no module is called between here and the end of the
     * sample. Released now rather than at free_devtree_data, its memory
     * serves change detection and the cache instead of lying beside them.
     */
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;

    /* A first sample abandoned after this point left its table; it is reused. */
    if (first_sample && node_byname == nullptr) create_nametable();
    scan_newdevtree(rootp_cur);
    scan_remove();

    /* find_if_changes clears node_removed, so the condition is taken first. */
    if (newnodes != 0 || node_removed != 0) topology_stale = 1;
    find_if_changes();

    cache_data(rootp_cur);

    if (first_sample) {
        update_tree_config();
        first_sample = 0;
    }
    if (topology_stale) {
        update_tree_config();
        topology_stale = 0;
    }

    free_devtree_data();
    free_tape_data();

    if (machv->mv_sample_done) {
        reread_prom = machv->mv_sample_done(rootp_cur);
        if (reread_prom) free_prom_data();
    }

    sample_in_progress = 0;
}

void find_if_changes(void) {
    if (newnodes == 0 && node_removed == 0 && propname_changed == 0 && propval_changed == 0) return;
    number_model_changed++;
    if (newnodes != 0 || node_removed != 0) number_config_changed++;
    node_removed = 0;
}
