/*
 * networks.cpp - network interface discovery.
 *
 * The interface scan is not built yet: a sample's network step records no
 * interfaces.
 */
#include "configd/configd.h"
#include "configd/internal.h"

int network_search(int) { return 0; }
