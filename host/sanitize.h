// sanitize.h - masking what identifies a machine (serial numbers, Ethernet
// and IP addresses, host names) in everything configd-host prints.
#pragma once

#include <set>
#include <string>

namespace host {

class Sanitizer {
public:
    bool enabled = false;

    // Notes a property value that names this machine, so that the same text is
    // masked wherever else it turns up (a log message, another row).
    void learn(const std::string &prop, const std::string &value);
    // Adds a host name known from elsewhere (the running system's own).
    void learn_hostname(const std::string &name);
    // The value to print for a property: masked by the property's name when it
    // holds an identity, then by text().
    std::string value(const std::string &prop, const std::string &v) const;
    // Any text: IPv4 and IPv6 addresses, Ethernet addresses and the learned
    // host names and serial numbers are replaced by fixed masks.
    std::string text(const std::string &s) const;
    // A colon-separated record (a header or a topology line): each field is
    // masked on its own, so that fields of the record are never read as the
    // groups of an Ethernet or IPv6 address.
    std::string record(const std::string &s) const;

private:
    std::set<std::string> hostnames_;
    std::set<std::string> serials_;
};

// Masks used in place of the hidden values.
extern const char mask_ip[];
extern const char mask_ether[];
extern const char mask_host[];
extern const char mask_serial[];

}  // namespace host
