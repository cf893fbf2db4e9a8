# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS). It repairs
# what CPack 3.25 writes against Debian policy, so that lintian passes every package:
#   - the debug-symbol packages (.ddeb) list absolute build paths in md5sums and have no
#     documentation folder: md5sums is written anew, and usr/share/doc/<package>-dbgsym
#     becomes a link to the documentation of the package whose symbols it holds (policy
#     allows that for a package that depends on the other one, as -dbgsym does);
#   - a package with a shared library in the linker's folders calls ldconfig from postinst
#     and postrm: those scripts go, and a trigger of ldconfig takes their place;
#   - CPack's strip keeps the .comment section (the compilers' names and versions), which
#     Debian's strip removes from every program and library: it goes here;
#   - the package of a shared library gets a symbols file, which tells dpkg-shlibdeps which
#     version of the package a program needs for the symbols it uses. Every exported symbol
#     starts at the version being packaged; a later release adds its new symbols with its
#     own version. Its shlibs file (this version or later) is written here too: CPack's
#     would look at every .so of every package, the helper's modules without SONAME included.
# Each package is unpacked with dpkg-deb -R and built again with dpkg-deb -b; a package whose
# files changed gets its md5sums anew.

find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(MD5SUM md5sum REQUIRED)
find_program(MIRELO_OBJCOPY objcopy REQUIRED)
find_program(MIRELO_NM nm REQUIRED)

set(packages ${CPACK_PACKAGE_FILES})
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(folder "${file}" DIRECTORY)
  file(GLOB debug_packages "${folder}/*.ddeb")
  list(APPEND packages ${debug_packages})
endforeach()
list(REMOVE_DUPLICATES packages)

foreach(package IN LISTS packages)
  get_filename_component(name "${package}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/fixup/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)

  # ldconfig through a trigger, not through maintainer scripts that do nothing else.
  set(ldconfig_only TRUE)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      string(REGEX REPLACE "#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
      if(NOT rest STREQUAL "")
        set(ldconfig_only FALSE)
      endif()
    else()
      set(ldconfig_only FALSE)
    endif()
  endforeach()
  if(ldconfig_only)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    set(changed TRUE)
  endif()

  set(contents_changed FALSE)
  if(NOT name MATCHES "\\.ddeb$")
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${tree}/usr/*")
    foreach(entry IN LISTS files)
      if(IS_SYMLINK "${entry}")
        continue()
      endif()
      file(READ "${entry}" magic LIMIT 4 HEX)
      if(NOT magic STREQUAL "7f454c46")
        continue()
      endif()
      execute_process(COMMAND ${MIRELO_OBJCOPY} --remove-section=.comment "${entry}" COMMAND_ERROR_IS_FATAL ANY)
      set(contents_changed TRUE)
      # The package of the client library: its symbols file.
      get_filename_component(library "${entry}" NAME)
      if(library MATCHES "^(lib.+\\.so\\.[0-9]+)\\.[0-9.]+$")
        set(soname "${CMAKE_MATCH_1}")
        file(STRINGS "${tree}/DEBIAN/control" package_line REGEX "^Package: ")
        string(REGEX REPLACE "^Package: " "" package_name "${package_line}")
        # The development package's name: the runtime package's without its SONAME version.
        string(REGEX REPLACE "[0-9]+$" "-dev" package_name_dev "${package_name}")
        file(STRINGS "${tree}/DEBIAN/control" version_line REGEX "^Version: ")
        string(REGEX REPLACE "^Version: ([^-]+).*" "\\1" upstream "${version_line}")
        execute_process(COMMAND ${MIRELO_NM} -D --defined-only --format=posix "${entry}"
          OUTPUT_VARIABLE exported COMMAND_ERROR_IS_FATAL ANY)
        string(REGEX MATCHALL "[^\n]+" lines "${exported}")
        set(names "")
        foreach(line IN LISTS lines)
          string(REGEX REPLACE " .*" "" symbol "${line}")
          list(APPEND names "${symbol}")
        endforeach()
        list(REMOVE_DUPLICATES names)
        list(SORT names)
        set(symbols "${soname} ${package_name} #MINVER#\n* Build-Depends-Package: ${package_name_dev}\n")
        foreach(symbol IN LISTS names)
          string(APPEND symbols " ${symbol}@Base ${upstream}\n")
        endforeach()
        file(WRITE "${tree}/DEBIAN/symbols" "${symbols}")
        string(REGEX REPLACE "^(.+)\\.so\\.([0-9]+)$" "\\1 \\2" library_and_version "${soname}")
        file(WRITE "${tree}/DEBIAN/shlibs" "${library_and_version} ${package_name} (>= ${upstream})\n")
      endif()
    endforeach()
  endif()

  if(name MATCHES "\\.ddeb$")
    file(STRINGS "${tree}/DEBIAN/control" package_line REGEX "^Package: ")
    string(REGEX REPLACE "^Package: " "" debug_name "${package_line}")
    string(REGEX REPLACE "-dbgsym$" "" main_name "${debug_name}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main_name}" "${tree}/usr/share/doc/${debug_name}" SYMBOLIC)
    set(contents_changed TRUE)
  endif()

  if(contents_changed)
    file(GLOB_RECURSE contents LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT contents)
    set(sums "")
    foreach(entry IN LISTS contents)
      if(NOT IS_SYMLINK "${tree}/${entry}")
        file(MD5 "${tree}/${entry}" sum)
        string(APPEND sums "${sum}  ${entry}\n")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    set(changed TRUE)
  endif()

  if(changed)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -b "${tree}" "${package}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
