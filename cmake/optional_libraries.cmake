# SPDX-License-Identifier: MIT
# The libraries that the library opens at first use, as this build found them. The source lists
# each library's functions once, as the X-macro list NAME_SYMBOL_LIST in src/kavoplex.cpp; what
# the loader must know of the library itself, the SONAME it opens and the version node of each
# function it looks up, is read from the file that the build found, never written down, so that
# one source serves every release of each library (libxml2 2.14 took the SONAME libxml2.so.16 and
# dropped its version nodes). Both go into the generated header kavoplex_libraries.h:
#   KAVOPLEX_NAME_SONAME        the SONAME, as a C string
#   KAVOPLEX_VERSION_OF_symbol  the version node of the library's default definition of the
#                               symbol, as a C string, or nullptr where it has none
# A listed name that the library does not define gets no line: a source that asks for it does
# not compile (the lists name a function of newer releases only for the releases that have it).
#   kavoplex_optional_library(NAME TARGET)   once per library, after find_package
#   kavoplex_write_optional_libraries(FILE)  then, once: writes the header

set(kavoplex_optional_library_source ${PROJECT_SOURCE_DIR}/src/kavoplex.cpp)
# The lists are read from the source: the build is configured again when it changes.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${kavoplex_optional_library_source})

# kavoplex_library_file(OUT TARGET): the file of an imported library target, with the links of
# a development package (libxml2.so -> libxml2.so.2.9.14) followed. An absolute link is taken
# inside the sysroot, where a build with one found the library, not on the build machine.
function(kavoplex_library_file out target)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(file ${target} IMPORTED_LOCATION)
  if(NOT file)
    get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
      get_target_property(file ${target} IMPORTED_LOCATION_${configuration})
      if(file)
        break()
      endif()
    endforeach()
  endif()
  if(NOT file)
    message(FATAL_ERROR "${target} names no library file")
  endif()
  set(links_followed 0)
  while(IS_SYMLINK "${file}")
    file(READ_SYMLINK "${file}" link)
    if(IS_ABSOLUTE "${link}")
      set(file "${CMAKE_SYSROOT}${link}")
    else()
      get_filename_component(directory "${file}" DIRECTORY)
      set(file "${directory}/${link}")
    endif()
    math(EXPR links_followed "${links_followed} + 1")
    if(links_followed GREATER 16)
      message(FATAL_ERROR "${target}: too many links to follow from its file")
    endif()
  endwhile()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# kavoplex_read_library(PREFIX FILE SYMBOLS...): reads the SONAME of the shared library FILE and
# the version node of its default definition of each of SYMBOLS. Sets, in the caller's scope,
# PREFIX_SONAME, PREFIX_HEADER (the header's lines, as above) and, for each symbol that FILE
# defines, PREFIX_VERSION_OF_symbol (empty where it has no version node).
function(kavoplex_read_library prefix file)
  if(NOT CMAKE_READELF)
    message(FATAL_ERROR "No readelf (CMAKE_READELF) to read ${file} with")
  endif()
  # Its dynamic section and dynamic symbols, one line each, in the C locale's words.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
      ${CMAKE_READELF} --dynamic --dyn-syms --wide "${file}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  string(REGEX MATCH "\\(SONAME\\)[^\n]*: \\[([^\n]*)\\]\n" soname_line "${listing}")
  if(NOT status EQUAL 0 OR soname_line STREQUAL "")
    message(FATAL_ERROR "${file} is no shared library with a SONAME: ${errors}")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  set(header "#define KAVOPLEX_${prefix}_SONAME \"${soname}\"\n")
  foreach(symbol IN LISTS ARGN)
    # A definition has a section number in the Ndx column; after its name, "@@VERSION" for the
    # default version, "@VERSION" for an older one that new links no longer get.
    string(REGEX MATCH " [0-9]+ ${symbol}(@@[^ \n]+)?\n" definition "${listing}")
    if(definition STREQUAL "")
      string(APPEND header "// ${symbol}: not in ${soname}\n")
      continue()
    endif()
    string(REGEX REPLACE "^@@" "" version "${CMAKE_MATCH_1}")
    if(version STREQUAL "")
      string(APPEND header "#define KAVOPLEX_VERSION_OF_${symbol} nullptr\n")
    else()
      string(APPEND header "#define KAVOPLEX_VERSION_OF_${symbol} \"${version}\"\n")
    endif()
    set(${prefix}_VERSION_OF_${symbol} "${version}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_SONAME "${soname}" PARENT_SCOPE)
  set(${prefix}_HEADER "${header}" PARENT_SCOPE)
endfunction()

# kavoplex_symbol_list(OUT LIST): the names of the SYMBOL(name) entries of the source's X-macro
# list LIST, those of the releases that have them included.
function(kavoplex_symbol_list out list)
  file(READ ${kavoplex_optional_library_source} source)
  string(REGEX MATCH "#define ${list}\\(SYMBOL\\)([^\n]*\\\\\n)*[^\n]*" definition "${source}")
  if(definition STREQUAL "")
    message(FATAL_ERROR "src/kavoplex.cpp defines no ${list}(SYMBOL)")
  endif()
  string(REGEX MATCHALL "SYMBOL\\([A-Za-z0-9_]+\\)" entries "${definition}")
  list(TRANSFORM entries REPLACE "SYMBOL\\(([A-Za-z0-9_]+)\\)" "\\1")
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# kavoplex_optional_library(NAME TARGET): the library of the imported TARGET, looked up with the
# source's NAME_SYMBOL_LIST. Sets NAME_SONAME, NAME_FILE (the library's own file) and
# NAME_VERSION_OF_symbol as kavoplex_read_library does.
function(kavoplex_optional_library name target)
  kavoplex_library_file(file ${target})
  kavoplex_symbol_list(symbols ${name}_SYMBOL_LIST)
  kavoplex_read_library(${name} "${file}" ${symbols})
  foreach(symbol IN LISTS symbols)
    if(DEFINED ${name}_VERSION_OF_${symbol})
      set(${name}_VERSION_OF_${symbol} "${${name}_VERSION_OF_${symbol}}" PARENT_SCOPE)
    endif()
  endforeach()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set_property(GLOBAL APPEND_STRING PROPERTY kavoplex_optional_libraries_header
    "\n// ${target}: ${file}\n${${name}_HEADER}")
  message(STATUS "Opened at first use: ${${name}_SONAME} (${file})")
  set(${name}_SONAME "${${name}_SONAME}" PARENT_SCOPE)
  set(${name}_FILE "${file}" PARENT_SCOPE)
endfunction()

# kavoplex_write_optional_libraries(FILE): the header, rewritten only when it changes, so that a
# new configuration rebuilds the library only when a library the build found has changed.
function(kavoplex_write_optional_libraries file)
  get_property(lines GLOBAL PROPERTY kavoplex_optional_libraries_header)
  file(WRITE ${file}.new "// Written by CMake (cmake/optional_libraries.cmake) from the libraries this build found.\n#pragma once\n${lines}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
endfunction()
