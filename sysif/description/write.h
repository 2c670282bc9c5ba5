/*
 * sysif/description/write.h - writing a machine back as a description.
 *
 * The writer turns the layer's in-memory machine into the description that
 * parse_machine reads (docs/machine-format.md): reading what it wrote gives
 * the same machine, record for record. Values are written in the most
 * readable form that gives the same bytes: firmware texts as texts, words
 * as numbers, anything else as hex bytes.
 *
 * What a machine does not keep cannot be written: the bytes of kernel
 * properties of the byte, unknown and other types (only their type is
 * kept, and the library reads none of them), and the order of the sections
 * and of the keys outside property lists. The system root's state (times,
 * inodes) is not part of a description.
 *
 * Used by tools, never by the library: a failure is reported by the result.
 */
#ifndef CONFIGD_SYSIF_DESCRIPTION_WRITE_H
#define CONFIGD_SYSIF_DESCRIPTION_WRITE_H

#include <string>

#include <nlohmann/json.hpp>

#include "sysif/engine/machine_model.h"

namespace sysif {

/* The description of m into *out. false with a message in *err (out of
   memory); never throws. */
bool write_machine(const Machine &m, nlohmann::ordered_json *out, std::string *err);

/* A description as text, one key a line with an indent of one blank, and a
   final newline. Texts that are not valid UTF-8 (which JSON cannot hold)
   have each bad byte replaced by U+FFFD. Never throws; "" when out of
   memory. */
std::string description_text(const nlohmann::ordered_json &desc);

/* A firmware property's bytes in the form the writer gives them: texts,
   words, hex bytes or true. */
nlohmann::ordered_json firmware_value(const std::string &bytes);

/* errno names as the description writes them ("EIO"), or "" when the value
   has none. */
std::string errno_name(int value);

/* An IPv4 address held in network order as its dotted text ("192.0.2.1"). */
std::string dotted_ipv4(uint32_t addr);

}  // namespace sysif

#endif
