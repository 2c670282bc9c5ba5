# configd_add_module(NAME KIND platform|storage SOURCES src... [HOME dir])
#
# Builds a plug-in module as NAME.so.2 into the build's module home
# (<home>/lib/platform/cfg or <home>/lib/storage/cfg) and installs it into the
# same place below the install prefix. Modules link against libconfigd.so so
# that the toolkit resolves to the one library the host loaded.
#
# The build's module home is CONFIGD_MODULE_HOME when that is set (configd's
# own build sets it), else <build directory>/home. The installed one is
# CONFIGD_INSTALL_MODULEHOME below the install prefix (configd's package sets
# it to the home an installed configd-host uses). This file is installed with
# configd's CMake package, so modules built outside the tree use it too.
if(NOT DEFINED CONFIGD_INSTALL_MODULEHOME)
  include(GNUInstallDirs)
  set(CONFIGD_INSTALL_MODULEHOME "${CMAKE_INSTALL_LIBDIR}/configd")
endif()

function(configd_add_module NAME)
  cmake_parse_arguments(M "" "KIND;HOME" "SOURCES" ${ARGN})
  if(NOT M_KIND MATCHES "^(platform|storage)$")
    message(FATAL_ERROR "configd_add_module(${NAME}): KIND must be platform or storage")
  endif()
  # A module built into a home of its own (a test home) is not installed.
  set(M_INSTALL ON)
  if(M_HOME)
    set(M_INSTALL OFF)
  elseif(CONFIGD_MODULE_HOME)
    set(M_HOME ${CONFIGD_MODULE_HOME})
  else()
    set(M_HOME ${CMAKE_BINARY_DIR}/home)
  endif()
  set(target ${NAME}_${M_KIND}_module)
  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE configd::configd)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${NAME}
    SUFFIX ".so.2"
    C_VISIBILITY_PRESET default
    CXX_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${M_HOME}/lib/${M_KIND}/cfg)
  # The loader refuses module files and directories that other users can
  # write, so the build never leaves them group- or world-writable.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w $<TARGET_FILE:${target}> ${M_HOME}/lib/${M_KIND}/cfg ${M_HOME}/lib/${M_KIND} ${M_HOME}/lib ${M_HOME}
    VERBATIM)
  if(TARGET configd_modules)
    add_dependencies(configd_modules ${target})
  endif()
  if(M_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${CONFIGD_INSTALL_MODULEHOME}/lib/${M_KIND}/cfg)
  endif()
endfunction()
