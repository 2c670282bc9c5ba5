// pdevinfo.cpp - the firmware (PROM) tree: the OpenPROM device, the toolkit
// that a platform module walks it with, the lookups over the copy and the
// board list.
//
// The library never walks the firmware itself: do_prominfo opens the device
// and hands the walk to the platform module's mv_prom_walk, which builds the
// copy in root_node and the boards in board_list with next(), child(),
// dump_node() and the board functions below.
//
// Plain C-style code throughout: a fatal exit is a longjmp to the host, so no
// frame here keeps an object with a destructor alive.

#include "configd/pdevinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/misc.h"
#include "internal.h"
#include "sysif/sysif.h"

/* ======================================================================== */
/* State                                                                    */
/* ======================================================================== */

prom_node *root_node = nullptr;
board_node *board_list = nullptr;
int board_cnt = 0;

namespace {

const char promdev[] = "/dev/openprom";
// Meaningful only while do_prominfo holds the device open; -1 otherwise.
int prom_fd = -1;
// Set from the start of do_prominfo until the device is closed again: a
// fatal exit in between leaves a partial copy that prom_recover discards.
int prom_reading = 0;

static_assert(sizeof(sif_oprom) == 4 + PROM_MAXBUF, "a request block is a count and 32768 bytes");

// Request blocks. They are file-scope so that a fatal exit in the middle of
// a request leaves nothing to release. enum_req carries the previous
// property name from one OPROMNXTPROP to the next and is used for nothing
// else; every other request goes through req.
sif_oprom req;
sif_oprom enum_req;

// Longest property name kept: the name must stay terminated inside the
// block, because the next OPROMNXTPROP hands it back to the driver.
constexpr uint32_t MAX_NAME_LEN = PROM_MAXBUF - 1;

// A new length-prefixed block holding len bytes of data followed by a NUL
// (the NUL is not counted).
prom_buf *new_prom_buf(const char *data, uint32_t len) {
    prom_buf *b = static_cast<prom_buf *>(cfmalloc(sizeof(prom_buf) + len + 1));
    b->oprom_size = len;
    if (len) memcpy(b->oprom_array, data, len);
    b->oprom_array[len] = '\0';
    return b;
}

// The text of a stored value: its bytes up to the first NUL, never past the
// block's count. A value from the driver need not be terminated.
size_t value_text_len(const prom_buf *b) { return strnlen(b->oprom_array, b->oprom_size); }

bool value_text_equals(const prom_buf *b, const char *text) {
    if (b == nullptr || text == nullptr) return false;
    size_t n = value_text_len(b);
    return strlen(text) == n && memcmp(b->oprom_array, text, n) == 0;
}

bool value_text_contains(const prom_buf *b, const char *text) {
    if (b == nullptr) return false;
    size_t n = value_text_len(b);
    size_t m = strlen(text);
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(b->oprom_array + i, text, m) == 0) return true;
    return false;
}

// True when the node has a property `name` whose value text equals `text`.
// The property is looked up even for a null text, which matches nothing, so
// that a search for nothing still reports the nodes without properties.
bool prop_text_equals(prom_node *node, const char *name, const char *text) {
    prom_prop *p = find_prop(node, name);
    return p != nullptr && value_text_equals(p->value, text);
}

bool is_failed(prom_node *node) {
    prom_prop *p = find_prop(node, "status");
    return p != nullptr && value_text_contains(p->value, "fail");
}

// The three searches share one order: the node, then everything below its
// child, then its later siblings with what is below them. The recursion runs
// down the child links only; the sibling chain is a loop, so that a node
// with thousands of siblings does not nest thousands of frames.
template <class Match>
prom_node *search(prom_node *node, Match match) {
    for (; node != nullptr; node = node->sibling) {
        if (match(node)) return node;
        if (node->child != nullptr) {
            prom_node *found = search(node->child, match);
            if (found != nullptr) return found;
        }
    }
    return nullptr;
}

// A new property block with the value of the named property of the
// driver's current node, trimmed to the count the driver returned.
prom_buf *getpropval(const char *name) {
    req.oprom_size = PROM_MAXBUF;
    // The name was stored terminated and at most MAX_NAME_LEN long.
    snprintf(req.oprom_array, sizeof(req.oprom_array), "%s", name);
    if (sif_ioctl(prom_fd, OPROMGETPROP, &req) < 0) do_exit(_error("OPROMGETPROP"));
    // A count above the block's capacity cannot have arrived: keep the bytes
    // the block holds.
    uint32_t n = req.oprom_size;
    if (n > PROM_MAXBUF) n = PROM_MAXBUF;
    prom_buf *b = static_cast<prom_buf *>(cfmalloc(sizeof(prom_buf) + n));
    b->oprom_size = n;
    if (n) memcpy(b->oprom_array, req.oprom_array, n);
    return b;
}

// Issues OPROMNEXT or OPROMCHILD for id; 0 when the request fails.
int step(unsigned long request, const char *what, int id) {
    cfbzero(&req, sizeof(req));
    req.oprom_size = PROM_MAXBUF;
    memcpy(req.oprom_array, &id, sizeof(id));
    if (sif_ioctl(prom_fd, request, &req) < 0) {
        _error("%s", what);
        return 0;
    }
    int result;
    memcpy(&result, req.oprom_array, sizeof(result));
    return result;
}

}  // namespace

/* ======================================================================== */
/* Reading the firmware tree                                                */
/* ======================================================================== */

int do_prominfo(int) {
    prom_reading = 1;
    if (promopen(O_RDONLY) != 0) do_exit(_error("openeepr device open failed"));
    if (!is_openprom()) do_exit(_error2("is openprom?\n"));
    if (next(0) == 0) do_exit(_error2("Can't read PROM"));
    CONFIGD_ASSERT(machv != NULL);
    // The second next(0) puts the driver on the root again, so that the
    // module's first dump_node reads the root's properties. Slots that must
    // be present are still tested: a module that leaves one empty reads
    // nothing there, and the host is not crashed.
    int rootid = next(0);
    if (machv->mv_prom_walk != nullptr) root_node = machv->mv_prom_walk(0, rootid, 0);
    if (machv->mv_prom_done != nullptr) machv->mv_prom_done();
    promclose();
    prom_reading = 0;
    return 0;
}

int promopen(int oflags) {
    for (;;) {
        int fd = sif_open(promdev, oflags);
        if (fd >= 0) {
            prom_fd = fd;
            return 0;
        }
        if (errno == EAGAIN) {
            // The device is busy: wait and try again, for as long as it takes.
            sif_sleep(5);
            continue;
        }
        if (errno == ENXIO) return -1;
        do_exit(_error("open(%s)", promdev));
    }
}

void promclose(void) {
    int fd = prom_fd;
    // The descriptor is gone after close whatever it answers, so a failure
    // must not leave it for prom_recover to close a second time.
    prom_fd = -1;
    if (sif_close(fd) < 0) do_exit(_error("close error on %s", promdev));
}

int is_openprom(void) {
    cfbzero(&req, sizeof(req));
    req.oprom_size = PROM_MAXBUF;
    if (sif_ioctl(prom_fd, OPROMGETCONS, &req) < 0) do_exit(_error("OPROMGETCONS"));
    return (static_cast<unsigned char>(req.oprom_array[0]) & OPROMCONS_OPENPROM) ? 1 : 0;
}

int next(int id) { return step(OPROMNEXT, "OPROMNEXT", id); }

int child(int id) { return step(OPROMCHILD, "OPROMCHILD", id); }

void dump_node(prom_node *node) {
    node->props = nullptr;
    // An empty name asks for the first property.
    cfbzero(&enum_req, sizeof(enum_req));
    for (;;) {
        enum_req.oprom_size = PROM_MAXBUF;
        if (sif_ioctl(prom_fd, OPROMNXTPROP, &enum_req) < 0) do_exit(_error("OPROMNXTPROP"));
        uint32_t n = enum_req.oprom_size;
        if (n == 0) break;
        // The name is terminated inside the block whatever the driver sent:
        // the next request hands it back as the previous name.
        if (n > MAX_NAME_LEN) n = MAX_NAME_LEN;
        enum_req.oprom_array[n] = '\0';
        // An empty name would restart the enumeration and the same name
        // again would repeat it: either way the list would never end.
        if (enum_req.oprom_array[0] == '\0' ||
            (node->props != nullptr && strcmp(node->props->name->oprom_array, enum_req.oprom_array) == 0)) {
            _error2("OPROMNXTPROP: the firmware repeats its property list; the rest is skipped\n");
            break;
        }
        // The property joins the node before its blocks are allocated, so
        // that an allocation failure leaves nothing the node does not own.
        prom_prop *p = static_cast<prom_prop *>(cfcalloc(1, sizeof(prom_prop)));
        p->next = node->props;
        node->props = p;
        p->name = new_prom_buf(enum_req.oprom_array, n);
        p->value = getpropval(enum_req.oprom_array);
    }
}

/* ======================================================================== */
/* Lookups                                                                  */
/* ======================================================================== */

prom_prop *find_prop(prom_node *node, const char *name) {
    if (node == nullptr) return nullptr;
    if (node->props == nullptr) {
        printf("Prom node has no properties\n");
        return nullptr;
    }
    for (prom_prop *p = node->props; p != nullptr; p = p->next)
        if (name != nullptr && p->name != nullptr && strcmp(p->name->oprom_array, name) == 0) return p;
    return nullptr;
}

prom_node *dev_find_node(prom_node *node, const char *name) {
    return search(node, [name](prom_node *n) { return prop_text_equals(n, "name", name); });
}

prom_node *dev_find_type(prom_node *node, const char *type) {
    return search(node, [type](prom_node *n) { return prop_text_equals(n, "device_type", type); });
}

prom_node *dev_next_node(prom_node *node, const char *name) {
    if (node == nullptr) return nullptr;
    if (dev_find_node(node->child, name) != nullptr) return node->child;
    if (dev_find_node(node->sibling, name) != nullptr) return node->sibling;
    return nullptr;
}

prom_node *find_failed_node(prom_node *node) { return search(node, is_failed); }

prom_node *next_failed_node(prom_node *node) {
    if (node == nullptr) return nullptr;
    prom_node *found = find_failed_node(node->child);
    if (found != nullptr) return found;
    return find_failed_node(node->sibling);
}

/* ======================================================================== */
/* Board list                                                               */
/* ======================================================================== */

board_node *insert_board_opt(int board, int in_slot, const char *name) {
    board_node *b = static_cast<board_node *>(cfcalloc(1, sizeof(board_node)));
    b->board_num = board;
    b->type_code = -1;
    b->in_slot = in_slot;
    if (board_list == nullptr) {
        board_list = b;
    } else if (board_list->board_num > board) {
        b->next = board_list;
        board_list = b;
    } else {
        // The first board is never displaced by an equal number; elsewhere
        // the new board goes in front of the boards of its number.
        board_node *at = board_list;
        while (at->next != nullptr && at->next->board_num < board) at = at->next;
        b->next = at->next;
        at->next = b;
    }
    board_cnt++;
    // The name is copied once the board is in the list, so that exhausted
    // memory here leaves nothing that free_prom_data would not release.
    b->name = cfstrdup(name);
    return b;
}

board_node *insert_board(int board) { return insert_board_opt(board, 1, nullptr); }

board_node *find_board(int board) {
    for (board_node *b = board_list; b != nullptr; b = b->next)
        if (b->board_num == board) return b;
    return nullptr;
}

/* ======================================================================== */
/* Listing and freeing                                                      */
/* ======================================================================== */

void show_prom_tree(void) {
    printf("\n-------------------\n");
    for (board_node *b = board_list; b != nullptr; b = b->next) {
        printf("board %d (%s):\n", b->board_num, b->type_name ? b->type_name : "");
        if (machv != nullptr && machv->mv_prom_show != nullptr) machv->mv_prom_show(b->prom, 1);
        printf("\n");
    }
    printf("\n-------- prom root node ---------\n");
    if (machv != nullptr && machv->mv_prom_show != nullptr) machv->mv_prom_show(root_node, 0);
}

void free_props(prom_prop *prop) {
    while (prop != nullptr) {
        prom_prop *next = prop->next;
        free(prop->name);
        free(prop->value);
        free(prop);
        prop = next;
    }
}

void free_prom_node(prom_node *node) {
    // Down the child links by recursion, along the siblings by a loop.
    while (node != nullptr) {
        prom_node *sibling = node->sibling;
        free_props(node->props);
        free_prom_node(node->child);
        free(node);
        node = sibling;
    }
}

void free_board_node(board_node *board) {
    while (board != nullptr) {
        board_node *next = board->next;
        free(board->name);
        free(board->type_name);
        free_prom_node(board->prom);
        free(board);
        board = next;
    }
}

void free_prom_data(void) {
    free_prom_node(root_node);
    free_board_node(board_list);
    root_node = nullptr;
    board_list = nullptr;
    board_cnt = 0;
}

/* ======================================================================== */
/* Recovery                                                                 */
/* ======================================================================== */

// A sample that ended inside do_prominfo left the device open and a partial
// copy (whatever the module had linked into root_node and board_list). Both
// go, so that nothing leaks and the next sample reads a whole copy. A first
// sample that ended anywhere repeats its PROM read, so a copy kept from it
// goes too: reading over it would leak it and list every board twice.
void prom_recover(void) {
    if (prom_fd >= 0) {
        sif_close(prom_fd);
        prom_fd = -1;
    }
    if (prom_reading || first_sample) {
        free_prom_data();
        // A re-read that did not finish must happen again: the copy it
        // replaced was released at the end of the sample that asked for it.
        if (prom_reading && !first_sample) reread_prom = 1;
    }
    prom_reading = 0;
}
