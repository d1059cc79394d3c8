# SPDX-License-Identifier: MIT
# The libraries that the library opens at first use, as this build found them. The source lists
# each library's functions once, as the X-macro list NAME_SYMBOL_LIST in src/kavoplex.cpp, and
# this is its one reader; what the loader must know of the library itself, the SONAME it opens
# and the version node of each function it looks up, is read from the file that the build found,
# never written down, so that one source serves every release of each library (libxml2 2.14 took
# the SONAME libxml2.so.16 and dropped its version nodes). What it reads goes into the generated
# header kavoplex_libraries.h:
#   KAVOPLEX_NAME_SONAME        the SONAME, as a C string
#   KAVOPLEX_NAME_FUNCTIONS     how many of the list's functions the library defines, which the
#                               source compares with its own table of them: a list that this
#                               reader reads otherwise than the compiler fails the build
#   KAVOPLEX_VERSION_OF_symbol  the version node of the library's default definition of the
#                               symbol, as a C string, or nullptr where it has none
#   KAVOPLEX_DLOPEN_NOTE_TEXT   the text of the library's .note.dlopen: the features in the order
#                               of their first library, each with the SONAMEs of its libraries
# and into the list kavoplex_libraries.txt beside it, for the package's tools
# (debian/dlopen-depends, packaging/check): a line per library, "NAME SONAME FUNCTION...", the
# functions that the loader looks up there.
# A listed name that the library does not define gets no line: a source that asks for it does
# not compile (the lists name a function of newer releases only for the releases that have it).
#   kavoplex_optional_library(NAME TARGET FEATURE FEATURE [DESCRIPTION TEXT PRIORITY PRIORITY])
#       once per library, after find_package; the first library of a feature describes it for
#       the note (PRIORITY required, recommended or suggested), later ones join it
#   kavoplex_write_optional_libraries(DIRECTORY)  then, once: writes the header and the list
# Besides, for the rest of the build: the libraries' TARGETs in
# KAVOPLEX_OPTIONAL_LIBRARY_TARGETS, NAME_SONAME and NAME_FILE (the library's own file), and as
# compile definitions for the tests KAVOPLEX_OPTIONAL_SONAME_DEFINITIONS (KAVOPLEX_NAME_SONAME,
# and KAVOPLEX_OPTIONAL_SONAMES, all of them as an initializer list's C strings) and
# KAVOPLEX_OPTIONAL_FILE_DEFINITIONS (KAVOPLEX_FOUND_NAME, the file, and KAVOPLEX_FOUND_LIBRARIES,
# all of them likewise).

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

# kavoplex_optional_library(NAME TARGET FEATURE FEATURE [DESCRIPTION TEXT PRIORITY PRIORITY]):
# the library of the imported TARGET, looked up with the source's NAME_SYMBOL_LIST (see the top).
function(kavoplex_optional_library name target)
  cmake_parse_arguments(PARSE_ARGV 2 library "" "FEATURE;DESCRIPTION;PRIORITY" "")
  if(NOT library_FEATURE MATCHES "^[a-z0-9-]+$")
    message(FATAL_ERROR "${name}: no FEATURE (a word) for the .note.dlopen")
  endif()
  get_property(features GLOBAL PROPERTY kavoplex_dlopen_features)
  if(NOT library_FEATURE IN_LIST features)
    if(NOT library_PRIORITY MATCHES "^(required|recommended|suggested)$" OR
       NOT library_DESCRIPTION MATCHES "^[^\"\\]+$")
      message(FATAL_ERROR "${name}: the feature ${library_FEATURE} needs a DESCRIPTION (without "
        "quotes or backslashes) and a PRIORITY (required, recommended or suggested)")
    endif()
    set_property(GLOBAL APPEND PROPERTY kavoplex_dlopen_features ${library_FEATURE})
    set_property(GLOBAL PROPERTY kavoplex_dlopen_${library_FEATURE}
      "{\"feature\":\"${library_FEATURE}\",\"description\":\"${library_DESCRIPTION}\",\"priority\":\"${library_PRIORITY}\",\"soname\":[")
  elseif(DEFINED library_DESCRIPTION OR DEFINED library_PRIORITY)
    message(FATAL_ERROR "${name}: the feature ${library_FEATURE} is described by its first library")
  endif()

  kavoplex_library_file(file ${target})
  kavoplex_symbol_list(symbols ${name}_SYMBOL_LIST)
  kavoplex_read_library(${name} "${file}" ${symbols})
  set(defined)
  foreach(symbol IN LISTS symbols)
    if(DEFINED ${name}_VERSION_OF_${symbol})
      list(APPEND defined ${symbol})
    endif()
  endforeach()
  list(LENGTH defined count)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set_property(GLOBAL APPEND_STRING PROPERTY kavoplex_optional_libraries_header
    "\n// ${target}: ${file}\n${${name}_HEADER}#define KAVOPLEX_${name}_FUNCTIONS ${count}\n")
  list(JOIN defined " " functions)
  set_property(GLOBAL APPEND_STRING PROPERTY kavoplex_optional_libraries_list
    "${name} ${${name}_SONAME} ${functions}\n")
  get_property(sonames GLOBAL PROPERTY kavoplex_dlopen_${library_FEATURE})
  if(NOT sonames MATCHES "\\[$")
    string(APPEND sonames ",")
  endif()
  set_property(GLOBAL PROPERTY kavoplex_dlopen_${library_FEATURE} "${sonames}\"${${name}_SONAME}\"")
  message(STATUS "Opened at first use: ${${name}_SONAME} (${file})")

  set(KAVOPLEX_OPTIONAL_LIBRARY_TARGETS ${KAVOPLEX_OPTIONAL_LIBRARY_TARGETS} ${target} PARENT_SCOPE)
  set(${name}_SONAME "${${name}_SONAME}" PARENT_SCOPE)
  set(${name}_FILE "${file}" PARENT_SCOPE)
  set(KAVOPLEX_OPTIONAL_SONAME_DEFINITIONS ${KAVOPLEX_OPTIONAL_SONAME_DEFINITIONS}
    "KAVOPLEX_${name}_SONAME=\"${${name}_SONAME}\"" PARENT_SCOPE)
  set(KAVOPLEX_OPTIONAL_FILE_DEFINITIONS ${KAVOPLEX_OPTIONAL_FILE_DEFINITIONS}
    "KAVOPLEX_FOUND_${name}=\"${file}\"" PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY kavoplex_optional_sonames "\"${${name}_SONAME}\"")
  set_property(GLOBAL APPEND PROPERTY kavoplex_optional_files "\"${file}\"")
  foreach(symbol IN LISTS defined)
    set(${name}_VERSION_OF_${symbol} "${${name}_VERSION_OF_${symbol}}" PARENT_SCOPE)
  endforeach()
endfunction()

# kavoplex_write_optional_libraries(DIRECTORY): kavoplex_libraries.h and kavoplex_libraries.txt
# in DIRECTORY, each rewritten only when it changes, so that a new configuration rebuilds the
# library only when a library the build found has changed.
function(kavoplex_write_optional_libraries directory)
  foreach(kind IN ITEMS sonames files)
    get_property(${kind} GLOBAL PROPERTY kavoplex_optional_${kind})
    list(JOIN ${kind} "," ${kind})
  endforeach()
  set(KAVOPLEX_OPTIONAL_SONAME_DEFINITIONS ${KAVOPLEX_OPTIONAL_SONAME_DEFINITIONS}
    "KAVOPLEX_OPTIONAL_SONAMES=${sonames}" PARENT_SCOPE)
  set(KAVOPLEX_OPTIONAL_FILE_DEFINITIONS ${KAVOPLEX_OPTIONAL_FILE_DEFINITIONS}
    "KAVOPLEX_FOUND_LIBRARIES=${files}" PARENT_SCOPE)
  get_property(features GLOBAL PROPERTY kavoplex_dlopen_features)
  set(note "")
  foreach(feature IN LISTS features)
    get_property(text GLOBAL PROPERTY kavoplex_dlopen_${feature})
    if(NOT note STREQUAL "")
      string(APPEND note ",")
    endif()
    string(APPEND note "${text}]}")
  endforeach()
  string(REPLACE "\"" "\\\"" note "[${note}]")
  get_property(lines GLOBAL PROPERTY kavoplex_optional_libraries_header)
  kavoplex_write_if_changed(${directory}/kavoplex_libraries.h "// Written by CMake (cmake/optional_libraries.cmake) from the libraries this build found.
#pragma once
${lines}
#define KAVOPLEX_DLOPEN_NOTE_TEXT \"${note}\"
")
  get_property(lines GLOBAL PROPERTY kavoplex_optional_libraries_list)
  kavoplex_write_if_changed(${directory}/kavoplex_libraries.txt "# Written by CMake (cmake/optional_libraries.cmake): the libraries that the library opens at
# first use, as this build found them, a line each: NAME SONAME FUNCTION..., the functions it
# looks up there.
${lines}")
endfunction()

# kavoplex_write_if_changed(FILE TEXT): FILE holds TEXT, its date unchanged if it held it before.
function(kavoplex_write_if_changed file text)
  file(WRITE ${file}.new "${text}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
endfunction()
