/*
 * sysif/change.h - what the change descriptor (sysif/change.cpp) needs to
 * hear from the rest of the layer.
 */
#ifndef CONFIGD_SYSIF_CHANGE_H
#define CONFIGD_SYSIF_CHANGE_H

namespace sysif {

/* Another machine was put in force: the change descriptor's members follow
   it at the next configd_machine_change_fd or _drain. */
void change_machine_replaced();

}  // namespace sysif

#endif
