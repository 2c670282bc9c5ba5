/*
 * textif.h - the text node format: a small line-oriented text that platform
 * modules turn into a tree of device nodes.
 *
 * One entry line per node, in pre-order:
 *
 *     DEPTH NAME name="value" name="value" ...
 *
 * An entry line begins with a decimal digit (after leading white space on
 * every line but the first of the text); other lines are ignored. A
 * backslash right before a newline joins the next line. Property names are
 * letters, digits and "_-?#"; a value is one or more characters other than
 * the double quote, which has no escape. A node name holds at most 511
 * characters, a property name and a value at most 255 each; longer ones are
 * refused as malformed (see t_txt_to_dnode).
 *
 * The text is outside input: it is read only up to its terminating NUL and
 * never copied into a fixed buffer past these limits. The converter
 * modifies the text in place (continuation lines).
 *
 * Diagnostics go to the host's log through _error2. Exhausted memory ends
 * the sample; a conversion interrupted that way releases what it had built
 * at the next conversion or when the sample is recovered.
 */
#ifndef CONFIGD_TEXTIF_H
#define CONFIGD_TEXTIF_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/*
 * Converts the text that *textp points to into nodes and returns the root,
 * the first of a row of top-level trees (later depth-0 entries are its next
 * siblings, without a parent). The caller owns the whole row (free_devtree).
 * *textp is not moved, but the text is modified in place.
 *
 * Returns null when textp or the text is null or empty, when there is no
 * entry line, when the first entry's depth is not 0 ("t_convertdata(): bad
 * input [%.20s...]"), or when an entry cannot be attached (t_attach_dnode's
 * messages); in those cases every node built so far is released. When an
 * entry has no depth or no name the conversion stops there and the trees
 * built so far are returned. Ends the sample only on exhausted memory.
 */
CONFIGD_API devtree_node *t_convertdata(char **textp);

/*
 * Joins continuation lines in place (a backslash and the newline after it
 * both become blanks) and returns the number of lines: the newlines left,
 * plus 1. Returns 0 for a null or empty text. Never ends the sample.
 */
CONFIGD_API int t_preparse(char *text);

/*
 * The start of the next entry line at or after pos, or null when there is
 * none (also for a null pos or one at the end of the text). With first set,
 * pos itself is the entry when it is at a digit; otherwise the search
 * begins at the next newline and skips white space (blank lines too) after
 * it. The result points into the caller's text. Never ends the sample.
 */
CONFIGD_API char *t_ptrto_nextentry(char *pos, int first);

/*
 * Parses the entry at *posp: white space, the depth (a decimal number with
 * an optional sign, saturated to the 32-bit range; the rest of its word is
 * ignored), white space, the node name, then name="value" properties
 * separated by blanks up to the first newline met where a property could
 * begin. Returns a new node (dt_name, dt_level, properties in text order, a
 * repeated name keeping its first position and its last value; no links)
 * owned by the caller, and moves *posp to where parsing stopped: the
 * newline, the end of the text, or a malformed property.
 *
 * Returns null and leaves *posp alone when posp or *posp is null, when no
 * number is found ("txt_to_dnode: bad depth number"), or when no name
 * follows or the name passes 511 characters ("txt_to_dnode: bad node
 * name"). A malformed property - bad name, no "=" and double quote, an
 * empty value, no closing quote, a name or value past 255 characters, or
 * the text ending where a property could begin - is reported as
 * "txt_to_dnode: property format error: [%.20s...]" with the text there;
 * the node keeps the properties before it and *posp stays at the fault.
 * Ends the sample only on exhausted memory.
 */
CONFIGD_API devtree_node *t_txt_to_dnode(char **posp);

/*
 * Links node into the tree after last, the node attached before it, by
 * depth (dt_level): one deeper than last makes it last's first child; the
 * depth of last or of one of its ancestors makes it the next sibling of the
 * nearest such node (a later sibling that node already has follows the new
 * one). Returns node.
 *
 * Returns null and links nothing when either argument is null, when the
 * depth grows by more than 1 ("t_attach_dnode: invalid ordering of tree
 * data: [%.20s...]" with node's name), or when no node on the way up has
 * that depth ("t_attach_dnode: invalid tree data: [%.20s...]"); node stays
 * the caller's then. Depths compare as unsigned numbers. Never ends the
 * sample.
 */
CONFIGD_API devtree_node *t_attach_dnode(devtree_node *last, devtree_node *node);

CONFIGD_END_DECLS

#endif
