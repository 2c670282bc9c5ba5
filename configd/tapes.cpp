/*
 * tapes.cpp - tape discovery.
 *
 * The scan of the tape directory is not built yet: no tape records are made,
 * so there is nothing to release at the end of a sample. The sampling cycle
 * also calls free_tape_data after an abandoned sample, so the release must
 * cope with a scan that stopped half-way.
 */
#include "configd/configd.h"
#include "configd/internal.h"

int tape_search(int) { return 0; }

void free_tape_data(void) {}
