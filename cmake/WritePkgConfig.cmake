# Writes velaplayer.pc for the prefix being installed to. Run at install time with
# VELA_PC_LIBDIR, VELA_PC_INCLUDEDIR, VELA_PC_VERSION, VELA_PC_TEMPLATE and VELA_PC_OUTPUT set.
set(VELA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${VELA_PC_${kind}}")
    set(VELA_PC_${kind} "\${prefix}/${VELA_PC_${kind}}")
  endif()
endforeach()
configure_file("${VELA_PC_TEMPLATE}" "${VELA_PC_OUTPUT}" @ONLY)
