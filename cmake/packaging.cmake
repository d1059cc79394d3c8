# How callers get the library: a CMake package, a pkg-config file and Debian packages.
#
# Components: "runtime" (the shared library), "development" (header, namelink, CMake package,
# pkg-config file), "tool" (the kavoplex tool) and "standins" (the platform stand-ins, which the
# set replaces with the vendor's libraries). Everything installed is relative to the prefix, so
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

# The packages whose imported targets the library's link interface names, by the namespace of
# those targets (CURL::libcurl comes from find_package(CURL)). A caller's find_package(kavoplex)
# has to find them as well. Dependencies linked PRIVATE into the shared library stay out of its
# link interface, so they need nothing here: the loader resolves them.
function(kavoplex_interface_packages target out)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  set(packages)
  foreach(item IN LISTS interface)
    if(NOT item MATCHES "^([A-Za-z0-9_]+)::" OR NOT TARGET ${item})
      continue()
    endif()
    set(package ${CMAKE_MATCH_1})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      list(APPEND packages ${package})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  set(${out} "${packages}" PARENT_SCOPE)
endfunction()

kavoplex_interface_packages(kavoplex KAVOPLEX_INTERFACE_PACKAGES)

# The library links the platform libraries by the targets of their stand-ins. A caller's build
# sees those targets from the stand-ins' own export file where the stand-ins are installed, and
# else as bare names of the vendor's libraries, which the set's sysroot holds.
get_property(KAVOPLEX_STANDINS GLOBAL PROPERTY KAVOPLEX_STANDINS)
install(EXPORT kavoplexTargets NAMESPACE kavoplex:: DESTINATION ${kavoplex_cmake_package_dir}
  COMPONENT development)
install(EXPORT kavoplexStandinTargets NAMESPACE kavoplex::
  DESTINATION ${kavoplex_cmake_package_dir} COMPONENT standins)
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

# The linker flag for one library file: -l<name> for lib<name>.so or lib<name>.a, else the path.
function(kavoplex_flag_for_file path out)
  get_filename_component(file ${path} NAME)
  if(file MATCHES "^lib(.+)\\.(so|a)(\\.[0-9.]+)?$")
    set(${out} -l${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} ${path} PARENT_SCOPE)
  endif()
endfunction()

# The file that an imported library target links, in whichever configuration it was imported.
function(kavoplex_imported_file target out)
  get_target_property(name ${target} IMPORTED_LIBNAME)
  if(name)
    set(${out} ${name} PARENT_SCOPE)
    return()
  endif()
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  set(suffixes "")
  foreach(configuration IN LISTS configurations)
    if(configuration)
      string(TOUPPER "_${configuration}" suffix)
      list(APPEND suffixes ${suffix})
    endif()
  endforeach()
  foreach(suffix IN LISTS suffixes ITEMS "")
    get_target_property(location ${target} IMPORTED_LOCATION${suffix})
    if(location)
      set(${out} ${location} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Appends to the list `flags` the linker flags of the link items `items`, following imported and
# interface targets to what they link in turn.
function(kavoplex_append_link_flags flags items)
  set(collected ${${flags}})
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<" OR item STREQUAL "")
      continue()
    elseif(TARGET ${item})
      get_target_property(type ${item} TYPE)
      get_target_property(imported ${item} IMPORTED)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        if(imported)
          kavoplex_imported_file(${item} file)
        else()
          get_target_property(file ${item} OUTPUT_NAME)
          if(NOT file)
            get_target_property(file ${item} NAME)
          endif()
          set(file lib${file}.so)
        endif()
        if(file)
          kavoplex_flag_for_file(${file} flag)
          list(APPEND collected ${flag})
        endif()
      endif()
      if(imported OR type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(nested ${item} INTERFACE_LINK_LIBRARIES)
        if(nested)
          kavoplex_append_link_flags(collected "${nested}")
        endif()
      endif()
    elseif(item MATCHES "^-")
      list(APPEND collected ${item})
    elseif(IS_ABSOLUTE ${item})
      kavoplex_flag_for_file(${item} flag)
      list(APPEND collected ${flag})
    else()
      list(APPEND collected -l${item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES collected)
  set(${flags} "${collected}" PARENT_SCOPE)
endfunction()

# What linking against the library pulls in besides itself, for a static link (pkg-config
# --static). A dynamic link needs none of it, and the header includes no dependency's header, so
# the file names no Requires: a caller needs no other package's development files.
get_target_property(kavoplex_private_items kavoplex LINK_LIBRARIES)
set(kavoplex_private_flags)
kavoplex_append_link_flags(kavoplex_private_flags "${kavoplex_private_items}")
list(JOIN kavoplex_private_flags " " KAVOPLEX_PC_LIBS_PRIVATE)

# The prefix as seen from the directory of the .pc file, so the file holds no absolute path
# (unless the install directories were given as absolute paths, which pin the tree to them). The
# libraries that the library loads (the platform libraries) sit beside it: -rpath-link lets the
# linker of a caller find them there when the prefix is not one of its own directories.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KAVOPLEX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH prefix_from_pcfiledir
    ${CMAKE_INSTALL_PREFIX}/${kavoplex_pkgconfig_dir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" prefix_from_pcfiledir "${prefix_from_pcfiledir}")
  set(KAVOPLEX_PC_PREFIX "\${pcfiledir}/${prefix_from_pcfiledir}")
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

# ---- Debian packages (cpack -G DEB in the build directory, or scripts/package) ----

set(KAVOPLEX_PACKAGE_CONTACT "kavoplex maintainers <kavoplex@localhost>" CACHE STRING
  "Maintainer field of the Debian packages")

# The Debian architecture that the compiler builds for (armhf for arm-linux-gnueabihf), so a
# cross build packages for its target rather than for the build machine.
function(kavoplex_debian_architecture out)
  set(${out} "" PARENT_SCOPE)
  find_program(KAVOPLEX_DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT KAVOPLEX_DPKG_ARCHITECTURE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR triplet STREQUAL "")
    return()
  endif()
  execute_process(COMMAND ${KAVOPLEX_DPKG_ARCHITECTURE} -t${triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE failed)
  if(NOT failed)
    set(${out} ${architecture} PARENT_SCOPE)
  endif()
endfunction()

kavoplex_debian_architecture(kavoplex_debian_architecture)
if(kavoplex_debian_architecture)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kavoplex_debian_architecture})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavoplex)
set(CPACK_PACKAGE_VENDOR kavoplex)
set(CPACK_PACKAGE_CONTACT "${KAVOPLEX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool standins sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Depends from the libraries that the binaries actually load (libcurl, libxml2, libssl, libc,
# ...). The project's own libraries are found in the build tree and come from no Debian package:
# between the project's packages the dependencies are stated below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "kavoplex shared library\nAnswers the other processes on a television what the device is and what state it is in.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkavoplex${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "kavoplex development files\nThe C header, the CMake package kavoplex::kavoplex and the pkg-config file kavoplex.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkavoplex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "kavoplex tool\nAsks the kavoplex library one question per subcommand and prints the answer.")
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kavoplex)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)

# On the set the vendor's platform libraries take the stand-ins' place, and they come from no
# Debian package, so the library only suggests the stand-ins.
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "kavoplex platform stand-ins\nStand-ins for the set's closed platform libraries, with their headers, for machines other than the set.")
set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME kavoplex-platform-standins)
set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS ${CPACK_DEBIAN_STANDINS_PACKAGE_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS ${CPACK_DEBIAN_STANDINS_PACKAGE_NAME})

# The simulator runs programs against the library and the stand-ins, in a sandbox made with
# util-linux and iproute2, with a time server in Python; an ARM program needs qemu-user.
set(CPACK_COMPONENT_SIM_DESCRIPTION
  "kavoplex set simulator\nRuns a program inside a throwaway simulated television in a chosen state, for the CI of programs that use kavoplex.")
set(CPACK_COMPONENT_SIM_DEPENDS runtime standins)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME kavoplex-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "util-linux, iproute2, python3")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "qemu-user, kavoplex")

include(CPack)
