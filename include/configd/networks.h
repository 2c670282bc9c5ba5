/*
 * networks.h - the network interface records.
 *
 * Each sample lists the kernel's configured interfaces; an interface name
 * seen for the first time gets a record with its IPv4 address, the host name
 * of that address and, when its data-link driver tells it, its Ethernet
 * address. Records persist for the life of the library in network_list and
 * are only marked (NET_SEEN) by later samples; nothing of a known record is
 * refreshed. Network attachment copies them onto the merged tree.
 */
#ifndef CONFIGD_NETWORKS_H
#define CONFIGD_NETWORKS_H

#include "configd.h"
#include "hash.h"

CONFIGD_BEGIN_DECLS

#define NET_SEEN 0x01     /* listed by the kernel in the current scan */
#define NET_ATTACHED 0x02 /* put on the merged tree in this sample */
#define NET_LISTED 0x04   /* entered in network_list */

typedef struct network_info {
    char *name;                /* interface name as the kernel lists it (hme0); the table key */
    char *inet;                /* IPv4 address, dotted decimal */
    char *symbol;              /* host name of that address, or the dotted address */
    char *ether;               /* Ethernet address ("8:0:20:aa:bb:cc"), or null when unknown */
    int flags;                 /* NET_* */
    struct network_info *next; /* next record made by the same scan */
} network_info;

/*
 * Interface name to record. Created by the first scan that records an
 * interface; owns the records (every text in a record is the record's own
 * copy). Null until then and after free_network_data.
 */
extern CONFIGD_API htable_t network_list;
/* Number of records, equal to the entries of network_list. */
extern CONFIGD_API int networkcnt;

/*
 * One interface scan: clears every record's flags, lists the kernel's
 * interfaces on a datagram socket and marks the known ones NET_SEEN and
 * NET_LISTED; each new name (lo0 is never recorded) gets a record with its
 * address, host name and, over DLPI, its Ethernet address, entered in
 * network_list. The argument is ignored. Returns 0, or -1 after a report when
 * no socket can be opened or the interface list cannot be read (the flags
 * stay cleared then). Problems with one interface are reported and leave its
 * address 0.0.0.0 or its ether null. Exhausted memory ends the sample;
 * nothing is left open or half-made then (the next scan cleans up). While it
 * waits for a DLPI reply it owns SIGALRM; afterwards, on every path, SIGALRM
 * has the host's disposition again and the host's pending alarm, if any, is
 * re-armed for the time it had left less the time the wait took (1 second
 * when it came due during the wait).
 */
CONFIGD_API int network_search(int unused);
/*
 * Releases every record and the table; network_list becomes null and
 * networkcnt 0, so the next scan finds every interface anew. Safe to call
 * with no table. Never ends the sample. The library never calls it itself.
 */
CONFIGD_API void free_network_data(void);
/*
 * Prints "network list:" and one line per record, "name: symbol<TAB>inet
 * <TAB>ether" (ether empty when unknown), in the table's walk order on
 * standard output. Uses the hash table's shared iteration cursor. Never ends
 * the sample.
 */
CONFIGD_API void show_network_list(void);

CONFIGD_END_DECLS

#endif
