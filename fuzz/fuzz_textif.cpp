// fuzz_textif - feeds arbitrary bytes, as a platform module might hand them
// over, to the text node converter, and the same bytes entry by entry to the
// parser, and checks that whatever tree comes back is consistently linked.
//
// The library's three host imports are supplied here: the log is dropped,
// and a fatal exit (which no text may cause while memory lasts) aborts.
#include <setjmp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "configd/devtree.h"
#include "configd/textif.h"

extern "C" {
int ddlPrintf(const char *, const char *) { return 0; }
jmp_buf configd_error_env;
int g_index = 0;
}

namespace {

// Links agree both ways and every level is its parent's + 1; returns the node count.
size_t check(const devtree_node *n, const devtree_node *parent) {
    size_t count = 0;
    for (const devtree_node *prev = nullptr; n; prev = n, n = n->dt_next) {
        if (n->dt_parent != parent || n->dt_prev != prev || !n->dt_name) abort();
        if (parent && n->dt_level != parent->dt_level + 1) abort();
        if (!parent && n->dt_level != 0) abort();
        uint32_t props = 0;
        for (const devtree_prop *p = n->dt_props; p; p = p->dp_next) {
            if (!p->dp_name || !p->dp_value || !*p->dp_value) abort();
            if (strlen(p->dp_name) > 255 || strlen(p->dp_value) > 255) abort();
            props++;
        }
        if (props != n->dt_propcnt || strlen(n->dt_name) > 511) abort();
        count += 1 + check(n->dt_child, n);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (setjmp(configd_error_env) != 0) abort();

    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    char *p = text;
    devtree_node *root = t_convertdata(&p);
    if (p != text) abort();
    check(root, nullptr);
    free_devtree(root);

    // The steps on their own: every entry is parsed, whether or not it attaches.
    memcpy(text, data, size);
    t_preparse(text);
    for (char *pos = t_ptrto_nextentry(text, 1); pos; pos = t_ptrto_nextentry(pos, 0)) {
        char *before = pos;
        devtree_node *n = t_txt_to_dnode(&pos);
        if (!n) break;
        if (pos < before || pos > text + size) abort();
        free_devtree(n);
    }
    free(text);
    return 0;
}
