/*
 * configd.h - the chief header of the configuration reader.
 *
 * Declares the records shared by the library and its plug-in modules, the
 * exported option variables and globals, the module vectors and the host
 * boundary. Compiles as C and as C++; every record is a plain struct with its
 * fields in their fixed order, so that modules written in either language
 * share the layout.
 *
 * A text field marked "owned" is a block of its own from the malloc family
 * (cfstrdup, cfmalloc) that goes with its record: a module may free it and
 * store a copy of its own (or null where the field allows it) in its place,
 * and the library's release of the record (free_devtree_node,
 * free_kdevinfo_data, free_cache_node, ...) frees whatever the field holds
 * then.
 *
 * The records themselves (devtree_node, devtree_prop, kdev_node, kdev_prop,
 * cache_node, node_type) are the library's storage when the library made
 * them: they may come from its per-sample arenas, so they are released only
 * through the library's free_* calls (free_devtree_node, free_kdevprops,
 * remove_devtree, free_kdevinfo_data, free_cache_node, free_prop_node,
 * free_list_node), never with free(). Records a module made with cfcalloc
 * may be linked in beside them; the same calls release those too.
 */
#ifndef CONFIGD_CONFIGD_H
#define CONFIGD_CONFIGD_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* Hosts select the machine (configd_machine_*) through this header too. */
#include "machine.h"
#include "openprom.h"

#ifdef __cplusplus
#define CONFIGD_EXTERN_C extern "C"
#define CONFIGD_BEGIN_DECLS extern "C" {
#define CONFIGD_END_DECLS }
#else
#define CONFIGD_EXTERN_C
#define CONFIGD_BEGIN_DECLS
#define CONFIGD_END_DECLS
#endif

/* Marks a name that the shared library exports; everything else is hidden. */
#define CONFIGD_API __attribute__((visibility("default")))

/* printf-style format checking for the diagnostics. */
#define CONFIGD_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define CONFIGD_NORETURN __attribute__((noreturn))

CONFIGD_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* Host boundary: supplied by the host and resolved when the library loads.  */
/* ------------------------------------------------------------------------ */

/*
 * Writes one entry to the host's log. `level` is "error" for diagnostics or
 * "info" for notices; `text` is the finished message and is never a format.
 * The result is not used.
 */
extern int ddlPrintf(const char *level, const char *text);

/* The host's jump buffer; a fatal error jumps here with the value 1. */
extern jmp_buf configd_error_env;

/* Number of result texts stored by the last config_get_properties call. */
extern int g_index;

/* ------------------------------------------------------------------------ */
/* Device tree store records                                                 */
/* ------------------------------------------------------------------------ */

/* Bits of devtree_node.dt_flags. */
#define DT_NEW 0x01u
#define DT_PRESENT 0x02u
#define DT_NAMES_CHANGED 0x04u
#define DT_VALUES_CHANGED 0x08u
#define DT_CHANGED_BELOW 0x10u
#define DT_IO_CONTROLLER 0x20u
#define DT_IO_DEVICE 0x40u

/* Bit of devtree_prop.dp_flags. */
#define DP_VALUE_CHANGED 0x01u

typedef struct devtree_prop {
    char *dp_name;       /* owned */
    char *dp_value;      /* owned, always text */
    uint32_t dp_flags;   /* DP_VALUE_CHANGED */
    uint32_t dp_carried; /* never interpreted; carried between samples */
    struct devtree_prop *dp_next;
} devtree_prop;

typedef struct sysmeter_datum {
    char *sm_name;  /* owned */
    char *sm_value; /* owned */
    int sm_number;
    struct sysmeter_datum *sm_next;
} sysmeter_datum;

typedef struct devtree_node {
    char *dt_name;        /* owned */
    char *dt_pathname;    /* owned; null until post-processing */
    uint32_t dt_flags;    /* DT_* bits */
    uint32_t dt_level;    /* root 0 */
    uint32_t dt_childcnt; /* counted by post-processing */
    uint32_t dt_propcnt;  /* kept by the property operations */
    uint32_t dt_carried;  /* never interpreted; carried between samples */
    devtree_prop *dt_props;
    sysmeter_datum *dt_sysmeter;
    struct devtree_node *dt_parent;
    struct devtree_node *dt_child;
    struct devtree_node *dt_prev;
    struct devtree_node *dt_next;
} devtree_node;

/* ------------------------------------------------------------------------ */
/* PROM copy and board list                                                  */
/* ------------------------------------------------------------------------ */

/* Size of the data area of an OpenPROM request block. */
#define PROM_MAXBUF OPROMMAXPARAM

/*
 * A length-prefixed block: the request layout of the OpenPROM device and the
 * form of every stored PROM property name and value.
 */
typedef struct prom_buf {
    uint32_t oprom_size; /* byte count */
    char oprom_array[];  /* the bytes */
} prom_buf;

typedef struct prom_prop {
    struct prom_prop *next;
    prom_buf *name;  /* count = name length, bytes NUL-terminated */
    prom_buf *value; /* raw value, trimmed to 4 + count bytes */
} prom_prop;

/* Allocated by platform modules with the malloc family; freed with free(). */
typedef struct prom_node {
    uint32_t aux0; /* the platform module's */
    struct prom_node *child;
    struct prom_node *sibling;
    uint32_t aux1; /* the platform module's */
    prom_prop *props;
} prom_node;

typedef struct board_node {
    int board_num;
    char *name;      /* owned or null: node name for the board */
    int in_slot;     /* nonzero: placed under a slot(N) node */
    int type_code;   /* -1 when not set */
    char *type_name; /* owned (malloc family) or null */
    prom_node *prom; /* the board's PROM subtree */
    struct board_node *next;
} board_node;

/* ------------------------------------------------------------------------ */
/* Kernel device copy                                                        */
/* ------------------------------------------------------------------------ */

typedef struct kdev_prop {
    struct kdev_prop *next;
    char *name;  /* owned, never empty */
    char *value; /* owned text */
} kdev_prop;

typedef struct kdev_node {
    struct kdev_node *kd_parent;
    struct kdev_node *kd_child;
    struct kdev_node *kd_sibling;
    char *kd_binding;    /* owned or null */
    char *kd_busaddr;    /* owned or null */
    int32_t kd_instance; /* -1 when none; 0 for the root */
    void *kd_drvops;     /* non-null: a driver is attached */
    kdev_prop *kd_props; /* only for "st", "sd", "ssd" */
} kdev_node;

/* ------------------------------------------------------------------------ */
/* Instance table                                                            */
/* ------------------------------------------------------------------------ */

typedef struct pti_entry {
    char *physical_name; /* owned */
    uint32_t aux0;
    char *aux_str;      /* owned */
    char *device;       /* owned: driver name, first sort key */
    char *binding_name; /* owned or null */
    int board;
    int slot;
    uint32_t aux2;
    int instance; /* second sort key */
    uint32_t aux3;
    int upa_mid;
    int flags;
} pti_entry;

/* ------------------------------------------------------------------------ */
/* Whole-file reading (read_file)                                            */
/* ------------------------------------------------------------------------ */

typedef struct file_image {
    char *buf;    /* whole file plus a NUL; the caller's */
    int size;     /* bytes read */
    int nlines;   /* newline characters in the file */
    time_t mtime; /* modification time; on input: "newer than" */
} file_image;

/* ------------------------------------------------------------------------ */
/* Module vectors                                                            */
/* ------------------------------------------------------------------------ */

struct disk_info; /* disk records, see disks.h */

/*
 * The platform module vector: 19 operation slots. Only mv_kdev_done (14) and
 * mv_sample_done (18) may be null; slots 7, 13 and 16 are never called.
 */
typedef struct machinevec {
    int (*mv_probe)(const char *platform);            /* 0 */
    int (*mv_prom_first)(int);                        /* 1 */
    int (*mv_prom_first_done)(void);                  /* 2 */
    int (*mv_copy_node)(devtree_node *, prom_node *); /* 3 */
    int (*mv_io_prepare)(devtree_node *root, int);    /* 4 */
    int (*mv_tree_preprocessed)(devtree_node *root);  /* 5 */
    int (*mv_root_info)(devtree_node *root);          /* 6 */
    void (*mv_reserved7)(void);                       /* 7 */
    int (*mv_sample_start)(int);                      /* 8 */
    int (*mv_tree_prepare)(devtree_node *root);       /* 9 */
    int (*mv_io_done)(devtree_node *root);            /* 10 */
    prom_node *(*mv_prom_walk)(int, int rootid, int); /* 11 */
    int (*mv_prom_show)(prom_node *, int board);      /* 12 */
    void (*mv_reserved13)(void);                      /* 13 */
    int (*mv_kdev_done)(int);                         /* 14, may be null */
    int (*mv_prom_done)(void);                        /* 15 */
    void (*mv_reserved16)(void);                      /* 16 */
    char *(*mv_controller_path)(const char *devpath); /* 17 */
    int (*mv_sample_done)(devtree_node *root);        /* 18, may be null */
} machinevec;

/* The storage module vector: six pointer-sized slots; every slot may be null. */
typedef struct storagevec {
    const char *sv_prop_name;                                                                    /* 0 */
    const char *sv_prop_value;                                                                   /* 1 */
    void *sv_reserved2;                                                                          /* 2 */
    int (*sv_owns_disk)(devtree_node *ctlr, struct disk_info *disk, const char *name, int unit); /* 3 */
    int (*sv_search)(void);                                                                      /* 4 */
    int (*sv_attach)(devtree_node *root);                                                        /* 5 */
} storagevec;

typedef struct storagevec_entry {
    storagevec *vec;
    struct storagevec_entry *next;
} storagevec_entry;

#ifdef __cplusplus
static_assert(sizeof(machinevec) == 19 * sizeof(void *), "machinevec has 19 slots");
static_assert(sizeof(storagevec) == 6 * sizeof(void *), "storagevec has 6 slots");
static_assert(sizeof(prom_buf) == 4, "prom_buf is a 32-bit count followed by the bytes");
static_assert(DT_IO_CONTROLLER == 0x20 && DT_IO_DEVICE == 0x40, "I/O bits are fixed");
#else
_Static_assert(sizeof(machinevec) == 19 * sizeof(void *), "machinevec has 19 slots");
_Static_assert(sizeof(storagevec) == 6 * sizeof(void *), "storagevec has 6 slots");
#endif

/* ------------------------------------------------------------------------ */
/* Node-type cache records                                                   */
/* ------------------------------------------------------------------------ */

struct node_type;

typedef struct cache_node {
    char *cn_name; /* owned copy of dt_name */
    int cn_propcnt;
    devtree_prop *cn_props; /* owned copies */
    int cn_instance;        /* 1, 2, 3 ... within the type */
    struct node_type *cn_type;
    struct cache_node *cn_child;
    struct cache_node *cn_sibling;
    struct cache_node *cn_next; /* next node of the same type */
} cache_node;

typedef struct node_type {
    char *nt_name; /* owned, never contains "(" */
    cache_node *nt_first;
    int nt_count;
    struct node_type *nt_next;
} node_type;

/* ------------------------------------------------------------------------ */
/* Exported option variables and globals                                     */
/* ------------------------------------------------------------------------ */

extern CONFIGD_API int Xflg;        /* 1: fall back to DEFAULT.so.2, set platform */
extern CONFIGD_API int Tflg;        /* 0: test mode, fixed machine names */
extern CONFIGD_API int ailmode;     /* 0: nonzero reports every value change */
extern CONFIGD_API int Cflg;        /* 0: tree listing shows changed nodes only */
extern CONFIGD_API int fflg;        /* 0: tree listing with level numbers */
extern CONFIGD_API int samplecount; /* 0: the root's "sample#"; never written here */
extern CONFIGD_API int samplemax;   /* 1 */
extern CONFIGD_API int samplerate;  /* 30 */
extern CONFIGD_API int oflg, pflg, rflg, tflg, dflg, eflg, Dflg, gflg; /* 0 */
extern CONFIGD_API char *banner_name;
extern CONFIGD_API char *tinfile;
extern CONFIGD_API char tibuf[16];
extern CONFIGD_API int sys_clock_freq;

extern CONFIGD_API char *progname; /* diagnostics prefix, see setprogname */
extern CONFIGD_API char *hostname; /* read at initialisation */

extern CONFIGD_API devtree_node *rootp_cur;   /* tree of the current sample */
extern CONFIGD_API kdev_node *kdev_root_node; /* kernel copy of the current sample */
extern CONFIGD_API void *di_root_node;        /* live snapshot while copying, else null */

extern CONFIGD_API int newnodes;         /* nodes added in this sample */
extern CONFIGD_API int propname_changed; /* nodes whose property names changed */
extern CONFIGD_API int propval_changed;  /* nodes whose property values changed */

extern CONFIGD_API prom_node *root_node;   /* root of the PROM copy */
extern CONFIGD_API board_node *board_list; /* ascending board_num */
extern CONFIGD_API int board_cnt;

extern CONFIGD_API machinevec *machv; /* selected platform module */
extern CONFIGD_API char *platform;    /* null unless Xflg */
extern CONFIGD_API char *machinetype;
extern CONFIGD_API storagevec_entry *storagevec_list; /* newest first */

/* ------------------------------------------------------------------------ */
/* Host entry points and the sampling cycle                                  */
/* ------------------------------------------------------------------------ */

/*
 * Runs one sample, initialising the module on the first call (and again on
 * the next call when an initialisation ended fatally). No result. Any stage
 * may end the sample through configd_error_env; the next call first releases
 * what the abandoned sample left behind and then samples normally.
 */
CONFIGD_API void do_main(void);

/*
 * Stores the model change counter (selector 0) or the configuration change
 * counter (any other selector) in *value; a null pointer receives nothing.
 * Always returns 0; never ends the sample.
 */
CONFIGD_API int get_prom_changed_value(int *value, int selector);

/*
 * Returns 1 when tape discovery runs in this sample, 0 when it is off. It is
 * switched off for the life of the process by the marker file
 * "/tmp/Velmo_DISABLETAPEMON" when that is a regular file (not a link) owned
 * by root or by the process's effective user: the file is deleted and the
 * notice is logged with the level word "info". Any other marker is left
 * alone. Never ends the sample.
 */
CONFIGD_API int checkTapeDriveMon(void);

/*
 * The property query: see cache.h for the full contract. A request for the
 * node type "system" first runs one sample.
 */
CONFIGD_API int config_get_properties(char **results, const char *type, int iterate, int nnames,
                                      char **names);

/*
 * Platform module selection, once per process (initialisation calls it).
 * Sets machv, machinetype and, when Xflg is nonzero, platform; the strings
 * belong to the library. Ends the sample (status 1) when the machine name is
 * unavailable, the platform directory cannot be opened or other users could
 * change it, no module accepts while Xflg is zero, or DEFAULT.so.2 cannot be
 * loaded or lacks machinevec. Module files that other users could change are
 * refused with a message naming them and skipped.
 */
CONFIGD_API void machine_config(void);
/*
 * Loads every storage module of the storage directory into storagevec_list,
 * newest first, replacing an earlier list. Never fails: a directory that
 * cannot be opened (or that other users could change) gives an empty list,
 * and unusable files are skipped. Only exhausted memory ends the sample.
 */
CONFIGD_API void storage_config(void);

/* ------------------------------------------------------------------------ */
/* Extensions of this implementation (not part of the module toolkit)        */
/* ------------------------------------------------------------------------ */

/*
 * The machine selection calls (configd_machine_*) belong to the system
 * interface layer, which defines them; machine.h declares them.
 */

/*
 * Test hook of the allocators: make the nth allocation from now fail (n >= 1),
 * and every later one too when `persistent` is nonzero. n = 0 switches the
 * hook off. configd_alloc_count() tells how many allocations the cf*
 * allocators made since the hook was last set.
 */
CONFIGD_API void configd_fail_alloc(long n, int persistent);
CONFIGD_API long configd_alloc_count(void);

CONFIGD_END_DECLS

#endif /* CONFIGD_CONFIGD_H */
