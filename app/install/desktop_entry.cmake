# Run by `cmake --install`: writes the desktop entry for the executable under
# CMAKE_INSTALL_PREFIX and installs it (DESTDIR and the install manifest
# honoured, as for every other file).

if(IS_ABSOLUTE "${TALLOWMARCH_BINDIR}")
  set(executable "${TALLOWMARCH_BINDIR}/tallowmarch")
else()
  set(executable "${CMAKE_INSTALL_PREFIX}/${TALLOWMARCH_BINDIR}/tallowmarch")
endif()
if(executable MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The desktop entry cannot name an executable whose path holds a tab or "
    "a line break: ${executable}")
endif()

# One quoted argument: inside the quotes the format reserves " ` $ and \,
# and % is the field-code sign; then the value is a key-file string, where a
# backslash is escaped once more.
set(exec "${executable}")
string(REPLACE [[\]] [[\\]] exec "${exec}")
string(REPLACE [["]] [[\"]] exec "${exec}")
string(REPLACE [[`]] [[\`]] exec "${exec}")
string(REPLACE [[$]] [[\$]] exec "${exec}")
string(REPLACE [[%]] [[%%]] exec "${exec}")
string(REPLACE [[\]] [[\\]] exec "${exec}")
set(TALLOWMARCH_DESKTOP_EXEC "\"${exec}\"")

# Concurrent installs into different prefixes each write their own entry.
string(MD5 stage_key "${CMAKE_INSTALL_PREFIX}")
set(stage "${TALLOWMARCH_DESKTOP_STAGE}/${stage_key}")
get_filename_component(entry_name "${TALLOWMARCH_DESKTOP_TEMPLATE}" NAME_WLE)
configure_file("${TALLOWMARCH_DESKTOP_TEMPLATE}" "${stage}/${entry_name}" @ONLY)

if(IS_ABSOLUTE "${TALLOWMARCH_DATADIR}")
  set(applications "${TALLOWMARCH_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${TALLOWMARCH_DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${stage}/${entry_name}")
file(REMOVE_RECURSE "${stage}")
