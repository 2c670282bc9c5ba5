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

/* The native policy put a probe off (a processor went on or off line, which
   a sample reads live): the change descriptor becomes readable, and its
   next drain says there is a change (and calls native_put_off_probe_due).
   False when no descriptor can say it: the probe must not be put off. */
bool change_probe_put_off();

}  // namespace sysif

#endif
