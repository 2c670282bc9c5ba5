/*
 * textif.cpp - the text node format: converts the line-oriented text that a
 * platform module writes into a tree of devtree_node records.
 *
 * The text comes from a module and is treated as outside input: it is read
 * up to its NUL only, every name and value is measured against its limit
 * before it is copied, and nothing is scanned into a fixed buffer without a
 * bound. The character classes are those of the POSIX locale whatever
 * locale the host chose, so that a module's text reads the same everywhere.
 *
 * A conversion can end in the fatal exit (exhausted memory while a node or
 * property is copied). The nodes it has built are then reachable from
 * nothing but the state below, which textif_recover releases; t_convertdata
 * also does so itself before it starts, because nobody else can own them.
 */
#include <climits>
#include <cstdint>
#include <cstring>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/textif.h"
#include "internal.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Limits and state                                                          */
/* ------------------------------------------------------------------------ */

constexpr size_t NODE_NAME_MAX = 511;
constexpr size_t PROP_NAME_MAX = 255;
constexpr size_t PROP_VALUE_MAX = 255;

/*
 * The node t_txt_to_dnode is filling: its properties are copied one by one,
 * and any copy may end the sample. Cleared when the node is handed back.
 */
devtree_node *parse_node = nullptr;

/*
 * The row of trees t_convertdata is building, and the node it holds between
 * parsing and attaching. Both are the converter's until it returns.
 */
devtree_node *conv_root = nullptr;
devtree_node *conv_node = nullptr;

/* ------------------------------------------------------------------------ */
/* Character classes                                                         */
/* ------------------------------------------------------------------------ */

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/* Blanks separate properties; a newline there ends the entry. */
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Property names: letters, digits, and the four marks "_-?#". */
bool is_propname_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' ||
           c == '?' || c == '#';
}

char *skip_white(char *p) {
    while (is_white(*p)) p++;
    return p;
}

char *skip_word(char *p) {
    while (*p && !is_white(*p)) p++;
    return p;
}

/*
 * Reads a decimal number with an optional sign at p. Returns false when no
 * digit follows (the sign alone is no number). The value saturates at the
 * limits of a 32-bit int, so a huge depth stays huge instead of wrapping to
 * a small one, and a negative one becomes deeper than any other once it is
 * stored as the unsigned level.
 */
bool read_depth(char *p, char **end, int32_t *depth) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if (!is_digit(*p)) return false;
    int64_t v = 0;
    for (; is_digit(*p); p++) {
        if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*p - '0');
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *depth = (int32_t)v;
    *end = p;
    return true;
}

/*
 * Reads name="value" at p into the two buffers (each PROP_*_MAX + 1 bytes).
 * Returns the position just past the closing quote, or null when the text
 * there is not a property: no name, no "=" and quote right after it, an
 * empty value, a value the text ends in before its closing quote, or a name
 * or value past its limit.
 */
char *read_property(char *p, char *name, char *value) {
    char *q = p;
    while (is_propname_char(*q)) q++;
    size_t nlen = (size_t)(q - p);
    if (nlen == 0 || nlen > PROP_NAME_MAX) return nullptr;
    if (q[0] != '=' || q[1] != '"') return nullptr;
    char *v = q + 2;
    char *close = strchr(v, '"');
    if (!close) return nullptr;
    size_t vlen = (size_t)(close - v);
    if (vlen == 0 || vlen > PROP_VALUE_MAX) return nullptr;
    memcpy(name, p, nlen);
    name[nlen] = '\0';
    memcpy(value, v, vlen);
    value[vlen] = '\0';
    return close + 1;
}

/* Releases what an interrupted conversion or parse left behind. */
void release_leftovers(void) {
    if (parse_node) free_devtree_node(parse_node);
    if (conv_node) free_devtree_node(conv_node);
    free_devtree(conv_root);
    parse_node = nullptr;
    conv_node = nullptr;
    conv_root = nullptr;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* API                                                                       */
/* ------------------------------------------------------------------------ */

int t_preparse(char *text) {
    if (!text || !*text) return 0;
    int lines = 1;
    for (char *p = text; *p; p++) {
        if (p[0] == '\\' && p[1] == '\n') {
            p[0] = ' ';
            p[1] = ' ';
            p++;
        } else if (*p == '\n') {
            if (lines < INT_MAX) lines++;
        }
    }
    return lines;
}

char *t_ptrto_nextentry(char *pos, int first) {
    if (!pos || !*pos) return nullptr;
    if (first && is_digit(*pos)) return pos;
    char *p = pos;
    for (;;) {
        p = strchr(p, '\n');
        if (!p || p[1] == '\0') return nullptr;
        p = skip_white(p + 1);
        if (is_digit(*p)) return p;
        if (!*p) return nullptr;
    }
}

devtree_node *t_txt_to_dnode(char **posp) {
    if (!posp || !*posp) return nullptr;
    /* Parses never nest: a node left here was abandoned by a fatal exit. */
    if (parse_node) {
        free_devtree_node(parse_node);
        parse_node = nullptr;
    }
    char *p = skip_white(*posp);
    int32_t depth = 0;
    if (!read_depth(p, &p, &depth)) {
        _error2("txt_to_dnode: bad depth number\n");
        return nullptr;
    }
    /* Whatever is attached to the number belongs to its word and is ignored. */
    char *name = skip_white(skip_word(p));
    char *name_end = skip_word(name);
    size_t name_len = (size_t)(name_end - name);
    if (name_len == 0 || name_len > NODE_NAME_MAX) {
        _error2("txt_to_dnode: bad node name\n");
        return nullptr;
    }

    devtree_node *node = static_cast<devtree_node *>(cfcalloc(1, sizeof *node));
    parse_node = node;
    node->dt_level = (uint32_t)depth;
    node->dt_name = cfstrndup(name, name_len);

    char pname[PROP_NAME_MAX + 1];
    char pvalue[PROP_VALUE_MAX + 1];
    p = name_end;
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == '\n') break;
        char *next = read_property(p, pname, pvalue);
        if (!next) {
            _error2("txt_to_dnode: property format error: [%.20s...]\n", p);
            break;
        }
        devtree_addprop_append(node, pname, pvalue);
        p = next;
    }
    *posp = p;
    parse_node = nullptr;
    return node;
}

devtree_node *t_attach_dnode(devtree_node *last, devtree_node *node) {
    if (!last || !node) return nullptr;
    /* Computed wide, so that the deepest possible level has no "one deeper" that wraps to 0. */
    uint64_t below_last = (uint64_t)last->dt_level + 1;
    if (node->dt_level == below_last) {
        node->dt_parent = last;
        node->dt_prev = nullptr;
        node->dt_next = last->dt_child;
        if (last->dt_child) last->dt_child->dt_prev = node;
        last->dt_child = node;
        return node;
    }
    if (node->dt_level > below_last) {
        _error2("t_attach_dnode: invalid ordering of tree data: [%.20s...]\n",
                node->dt_name ? node->dt_name : "");
        return nullptr;
    }
    devtree_node *a = last;
    while (a && a->dt_level != node->dt_level) a = a->dt_parent;
    if (!a) {
        _error2("t_attach_dnode: invalid tree data: [%.20s...]\n", node->dt_name ? node->dt_name : "");
        return nullptr;
    }
    /* In pre-order a has no later sibling yet; one that a caller linked before stays behind node. */
    node->dt_parent = a->dt_parent;
    node->dt_prev = a;
    node->dt_next = a->dt_next;
    if (a->dt_next) a->dt_next->dt_prev = node;
    a->dt_next = node;
    return node;
}

devtree_node *t_convertdata(char **textp) {
    release_leftovers();
    if (!textp || !*textp) return nullptr;
    char *text = *textp;
    if (t_preparse(text) == 0) return nullptr;

    devtree_node *last = nullptr;
    char *pos = t_ptrto_nextentry(text, 1);
    while (pos) {
        conv_node = t_txt_to_dnode(&pos);
        if (!conv_node) break;
        if (!conv_root) {
            if (conv_node->dt_level != 0) {
                _error2("t_convertdata(): bad input [%.20s...]\n", pos);
                release_leftovers();
                return nullptr;
            }
            conv_root = conv_node;
            last = conv_node;
        } else {
            if (!t_attach_dnode(last, conv_node)) {
                release_leftovers();
                return nullptr;
            }
            last = conv_node;
        }
        conv_node = nullptr;
        pos = t_ptrto_nextentry(pos, 0);
    }
    devtree_node *root = conv_root;
    conv_root = nullptr;
    return root;
}

/* ------------------------------------------------------------------------ */
/* Recovery                                                                  */
/* ------------------------------------------------------------------------ */

/*
 * After an abandoned sample: the nodes of a conversion or parse that the
 * fatal exit interrupted. Properties still being copied are devtree_recover's.
 */
void textif_recover(void) { release_leftovers(); }
