# Installation: headers, both libraries, pkg-config files, a CMake package
# (find_package(lumbravexion_tessel CONFIG)), the Python module and a
# Debian package (cpack --config <build>/CPackConfig.cmake).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumbravexion_tessel)

# Each library as lib<name>.so.MAJOR.MINOR.PATCH, its SONAME link
# lib<name>.so.MAJOR (both for running) and lib<name>.so (for linking).
# Shared objects are not programs: not executable (0644).
install(TARGETS lumbravexion_tessel kestrane EXPORT lumbravexion_tessel_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  NAMELINK_COMPONENT development
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/include/lumbravexion_tessel.h
              ${PROJECT_SOURCE_DIR}/include/kestrane.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the
# files stay right under DESTDIR, in the Debian package and after a move.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(LX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(LX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH lx_pc_up /lx/${CMAKE_INSTALL_LIBDIR}/pkgconfig /lx)
  string(REGEX REPLACE "/$" "" lx_pc_up "${lx_pc_up}")
  set(LX_PC_PREFIX "\${pcfiledir}/${lx_pc_up}")
  set(LX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(LX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(lx_pc lumbravexion_tessel kestrane)
  set(LX_PC_NAME ${lx_pc})
  if(lx_pc STREQUAL "kestrane")
    set(LX_PC_DESCRIPTION "Checksums, payload masking and session keys (libc only)")
  else()
    set(LX_PC_DESCRIPTION "Compute core of a sensor-data transport stack")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${lx_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lx_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# CMake package: lumbravexion_tessel::lumbravexion_tessel and
# lumbravexion_tessel::kestrane.
install(EXPORT lumbravexion_tessel_targets NAMESPACE lumbravexion_tessel::
  FILE lumbravexion_tesselTargets.cmake DESTINATION ${LX_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumbravexion_tesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/lumbravexion_tesselConfig.cmake
  INSTALL_DESTINATION ${LX_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/lumbravexion_tesselConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/lumbravexion_tesselConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/lumbravexion_tesselConfigVersion.cmake
  DESTINATION ${LX_INSTALL_CMAKEDIR} COMPONENT development)

# The Python module: the same file once more, in the interpreter's
# site-packages below the prefix. The posix_prefix scheme is named because
# Debian's default scheme adds a local/ below any base.
if(NOT DEFINED LX_INSTALL_PYTHONDIR)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c
      "import sysconfig; print(sysconfig.get_path('platlib', 'posix_prefix', vars={'base': '/lx', 'platbase': '/lx'}))"
    OUTPUT_VARIABLE lx_platlib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(RELATIVE_PATH lx_platlib /lx ${lx_platlib})
  set(LX_INSTALL_PYTHONDIR ${lx_platlib} CACHE STRING
    "Folder of the Python module, relative to the install prefix")
endif()
# The module is a link to the installed library's SONAME, made at install
# time so that DESTDIR and `cmake --install --prefix` are honoured.
install(CODE "set(lx_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(lx_pythondir \"${LX_INSTALL_PYTHONDIR}\")
  set(lx_soname \"${LX_SONAME}\")"
  CODE [[
    foreach(lx_dir lx_libdir lx_pythondir)
      if(NOT IS_ABSOLUTE "${${lx_dir}}")
        set(${lx_dir} "${CMAKE_INSTALL_PREFIX}/${${lx_dir}}")
      endif()
    endforeach()
    file(RELATIVE_PATH lx_target "${lx_pythondir}" "${lx_libdir}/${lx_soname}")
    set(lx_link "$ENV{DESTDIR}${lx_pythondir}/lumbravexion_tessel.so")
    message(STATUS "Installing: ${lx_link} -> ${lx_target}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${lx_pythondir}")
    file(CREATE_LINK "${lx_target}" "${lx_link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${lx_link}")
  ]]
  COMPONENT python)
# The package tessel beside it; it loads the library next to itself.
list(TRANSFORM LX_TESSEL_PY_FILES PREPEND ${PROJECT_SOURCE_DIR}/python/tessel/
  OUTPUT_VARIABLE lx_tessel_sources)
install(FILES ${lx_tessel_sources} DESTINATION ${LX_INSTALL_PYTHONDIR}/tessel COMPONENT python)

# The licence and copyright notice, the change log and the manuals, where
# Debian expects them (the change log compressed, without a time stamp).
set(LX_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/lumbravexion-tessel)
set(lx_changelog ${PROJECT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${lx_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/changelog ${lx_changelog}
  COMMAND gzip -9nf ${lx_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog)
add_custom_target(lx_changelog ALL DEPENDS ${lx_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${lx_changelog}.gz
  DESTINATION ${LX_DOCDIR} COMPONENT runtime)
file(GLOB lx_docs ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.svg)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${lx_docs} DESTINATION ${LX_DOCDIR}
  COMPONENT runtime)

# Debian package.
set(LX_PACKAGE_MAINTAINER "lumbravexion_tessel maintainers <maintainers@lumbravexion-tessel.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumbravexion-tessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "compute core of a sensor-data transport stack (C ABI)")
set(CPACK_PACKAGE_DESCRIPTION "lumbravexion_tessel turns device readings into binary fusion
packets (a full reading when its template is new, then only the values that
changed, or a heartbeat) and back into JSON, keeps template state in registry
files, and compresses standardized device reports. The same shared object is
a C library and a CPython extension module; the Python package tessel wraps
it, and the tool tessel drives it from the command line. kestrane carries
four of its wire primitives with nothing but libc. Headers, pkg-config files
and a CMake package are included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Debian ships binaries stripped (debug information goes to -dbgsym
# packages): DebianPython.cmake strips them as dh_strip does.
set(CPACK_LX_STRIP ${CMAKE_STRIP})
# The loader's cache is refreshed by a trigger, not by scripts; the two
# names CPack would otherwise write scripts under stand for none (CPack
# skips a missing file).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${PROJECT_BINARY_DIR}/no-maintainer-script/postinst
  ${PROJECT_BINARY_DIR}/no-maintainer-script/postrm)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# dpkg-shlibdeps names the libraries the binaries need, with their
# versions; the Python package needs Debian's python3 besides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumbravexion-tessel.invalid/")
# In the package the Python files go where Debian's python3 looks.
set(CPACK_LX_PYTHONDIR ${LX_INSTALL_PYTHONDIR})
set(CPACK_LX_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_LX_SONAME ${LX_SONAME})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPython.cmake)
include(CPack)
