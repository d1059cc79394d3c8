# SPDX-License-Identifier: MIT
# How callers get the library: a CMake package and a pkg-config file (the Debian packages are
# made from these components by scripts/package).
#
# Components: "runtime" (the shared library), "development" (header, namelink, CMake package,
# pkg-config file), "tool" (the kavoplex tool), "standins" (the platform stand-ins, which the
# set replaces with the vendor's libraries) and "sim" (the simulator kavoplex-sim, installed by
# sim/). Everything installed is relative to the prefix, so
# an installed tree still works after it is moved or unpacked into a sysroot.

include(CMakePackageConfigHelpers)

set(kavoplex_cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kavoplex)
set(kavoplex_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- What is installed ----

install(TARGETS kavoplex EXPORT kavoplexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES include/kavoplex.h ${PROJECT_BINARY_DIR}/include/kavoplex_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The tool and the stand-ins carry their install rules beside their targets.

# ---- CMake package ----

# The library links the platform libraries by the targets of their stand-ins. A caller's build
# sees those targets from the stand-ins' own export file where the stand-ins are installed, and
# else as bare names of the vendor's libraries, which the set's sysroot holds.
get_property(KAVOPLEX_PLATFORM_LIBRARIES GLOBAL PROPERTY KAVOPLEX_PLATFORM_LIBRARIES)
install(EXPORT kavoplexTargets NAMESPACE kavoplex:: DESTINATION ${kavoplex_cmake_package_dir}
  COMPONENT development)
if(KAVOPLEX_PLATFORM STREQUAL "standins")
  install(EXPORT kavoplexStandinTargets NAMESPACE kavoplex::
    DESTINATION ${kavoplex_cmake_package_dir} COMPONENT standins)
endif()
configure_package_config_file(cmake/kavoplexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kavoplexConfig.cmake
  INSTALL_DESTINATION ${kavoplex_cmake_package_dir}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kavoplexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kavoplexConfig.cmake
  ${PROJECT_BINARY_DIR}/kavoplexConfigVersion.cmake
  DESTINATION ${kavoplex_cmake_package_dir} COMPONENT development)

# ---- pkg-config ----

# A relocatable tree's file finds the prefix from its own directory, so it holds no absolute path
# (unless the install directories were given as absolute paths, which pin the tree to them), and
# the libraries that the library loads (the platform libraries) sit beside it: -rpath-link lets
# the linker of a caller find them there when the prefix is not one of its own directories.
# A package or an image installs into the system's prefix: its file names the prefix, so
# pkg-config drops the system's own directories and a caller gets only -lkavoplex, and a
# sysroot's pkg-config puts the sysroot before each directory it prints.
if(KAVOPLEX_RELOCATABLE AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH prefix_from_pcfiledir
    ${CMAKE_INSTALL_PREFIX}/${kavoplex_pkgconfig_dir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" prefix_from_pcfiledir "${prefix_from_pcfiledir}")
  set(KAVOPLEX_PC_PREFIX "\${pcfiledir}/${prefix_from_pcfiledir}")
  set(KAVOPLEX_PC_RPATH_LINK " -Wl,-rpath-link,\${libdir}")
else()
  set(KAVOPLEX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(KAVOPLEX_PC_RPATH_LINK "")
endif()
foreach(directory LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${directory}}")
    set(KAVOPLEX_PC_${directory} ${CMAKE_INSTALL_${directory}})
  else()
    set(KAVOPLEX_PC_${directory} "\${prefix}/${CMAKE_INSTALL_${directory}}")
  endif()
endforeach()
configure_file(cmake/kavoplex.pc.in ${PROJECT_BINARY_DIR}/kavoplex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavoplex.pc DESTINATION ${kavoplex_pkgconfig_dir}
  COMPONENT development)
