# CPack runs this after staging the package's files. The tool needs no run
# path in /usr/bin: the library lies in a folder the loader searches. The
# binaries are stripped as dh_strip strips them.
set(lx_stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(RPATH_REMOVE FILE "${lx_stage}/bin/tessel")
file(GLOB lx_libraries "${lx_stage}/${CPACK_LX_LIBDIR}/*.so.*.*")
foreach(lx_binary IN LISTS lx_libraries ITEMS "${lx_stage}/bin/tessel")
  if(IS_SYMLINK "${lx_binary}")
    continue()
  endif()
  set(lx_unneeded)
  if(NOT lx_binary MATCHES "/bin/")
    set(lx_unneeded --strip-unneeded)
  endif()
  execute_process(COMMAND "${CPACK_LX_STRIP}" --remove-section=.comment --remove-section=.note
                          ${lx_unneeded} "${lx_binary}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Debian's python3 imports packages below /usr from
# lib/python3/dist-packages, so the Python files installed to the
# interpreter's site-packages folder move there.
# CPACK_LX_PYTHONDIR, CPACK_LX_LIBDIR (relative to the prefix) and
# CPACK_LX_SONAME come from the CPack configuration. The module, a relative
# link to the library, is made again from its new place.
set(lx_from "${lx_stage}/${CPACK_LX_PYTHONDIR}")
set(lx_to "${lx_stage}/lib/python3/dist-packages")
if(NOT IS_DIRECTORY "${lx_from}")
  message(FATAL_ERROR "no Python folder staged at ${lx_from}")
endif()
if(NOT lx_from STREQUAL lx_to)
  file(MAKE_DIRECTORY "${lx_to}")
  file(GLOB lx_entries RELATIVE "${lx_from}" "${lx_from}/*")
  foreach(lx_entry IN LISTS lx_entries)
    file(RENAME "${lx_from}/${lx_entry}" "${lx_to}/${lx_entry}")
  endforeach()
  # Remove the folders left empty, up to the prefix's lib folder.
  while(NOT lx_from STREQUAL "${lx_stage}/lib" AND IS_DIRECTORY "${lx_from}")
    file(GLOB lx_left "${lx_from}/*")
    if(lx_left)
      break()
    endif()
    file(REMOVE_RECURSE "${lx_from}")
    get_filename_component(lx_from "${lx_from}" DIRECTORY)
  endwhile()
  file(RELATIVE_PATH lx_target "${lx_to}" "${lx_stage}/${CPACK_LX_LIBDIR}/${CPACK_LX_SONAME}")
  file(REMOVE "${lx_to}/lumbravexion_tessel.so")
  file(CREATE_LINK "${lx_target}" "${lx_to}/lumbravexion_tessel.so" SYMBOLIC)
endif()
