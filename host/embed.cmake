# Turns a machine description into a C++ source that holds its bytes, so that
# configd-host carries the default machine inside the program.
#
#   cmake -DINPUT=machines/server.json -DOUTPUT=embedded_machine.cpp -DNAME=server.json -P embed.cmake
#
# Without INPUT the generated source holds an empty description; the host then
# says that this build has no embedded machine.
if(NOT OUTPUT OR NOT NAME)
  message(FATAL_ERROR "embed.cmake: OUTPUT and NAME are required")
endif()

set(bytes "")
set(size 0)
if(INPUT)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Sixteen bytes per line keep the generated source readable and diffable.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${NAME} by host/embed.cmake; do not edit.
#include \"embedded.h\"

namespace host {
// One extra NUL keeps the array non-empty when there is no description.
static const unsigned char machine_bytes[] = {
${bytes}0x00};
const unsigned char *const embedded_machine = machine_bytes;
const size_t embedded_machine_size = ${size};
const char embedded_machine_name[] = \"${NAME}\";
}  // namespace host
")
# Only a changed description touches the output, so the host is not rebuilt for nothing.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
