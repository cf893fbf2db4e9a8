# Installation (cmake --install) and the Debian packages (cpack -G DEB).
#
# The helpers are private programs of the desktop application: they go together into one
# folder, libexec/mirelo/, because the update helper loads its core and its window module
# and starts mirelo-open from its own folder. They come in three packages, so that an
# application takes only what it uses: the update helper alone needs neither the toolkit nor
# the sound server (a session without the window module runs headless), the window module
# brings GTK, and the meeting helper libpulse. The development tools go to bin/ as a
# component of their own. The client library is a runtime component (the shared library),
# a development component (headers, CMake package, pkg-config file, examples) and the
# command mirelo-update-client. Programs added later are installed once their targets exist.
#
#   component  package                       holds
#   helper     mirelo-update-helper          the update helper, its core module, mirelo-open
#   window     mirelo-update-window          the update helper's progress window (GTK)
#   meeting    mirelo-meeting-helper         the meeting helper
#   tools      mirelo-dev-tools              mirelo-codesign, mirelo-bundle, mirelo-sample-app, mirelo-delta
#   client     mirelo-update-client          the command mirelo-update-client
#   runtime    libmirelo-update-client0      libmirelo-update-client.so.0
#   dev        libmirelo-update-client-dev   headers, the .so link, CMake and pkg-config files
#
# Every package carries its own copyright file and changelog, as Debian policy asks, and its
# manual pages compressed.

include(CMakePackageConfigHelpers)

set(MIRELO_PRIVATE_DIR ${CMAKE_INSTALL_LIBEXECDIR}/mirelo)
# Where the update helper is once its package is installed: the CMake and pkg-config
# packages of the client library name it, so that applications need not.
set(MIRELO_HELPER_PATH ${MIRELO_PRIVATE_DIR}/mirelo-update-helper)
set(MIRELO_CLIENT_PACKAGE_NAME libmirelo-update-client${MIRELO_CLIENT_SOVERSION})
set(mirelo_package_of_helper mirelo-update-helper)
set(mirelo_package_of_window mirelo-update-window)
set(mirelo_package_of_meeting mirelo-meeting-helper)
set(mirelo_package_of_tools mirelo-dev-tools)
set(mirelo_package_of_client mirelo-update-client)
set(mirelo_package_of_runtime ${MIRELO_CLIENT_PACKAGE_NAME})
set(mirelo_package_of_dev libmirelo-update-client-dev)

# Manual pages, compressed without a time stamp so that two builds give the same bytes.
find_program(MIRELO_GZIP gzip REQUIRED)
set(mirelo_compressed_pages)
function(mirelo_install_man_pages component)
  foreach(page ${ARGN})
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${MIRELO_GZIP} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${out}
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND mirelo_compressed_pages ${out})
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  set(mirelo_compressed_pages ${mirelo_compressed_pages} PARENT_SCOPE)
endfunction()

# /usr/share/doc/<package>/: copyright, changelog.gz and, where given, more files.
function(mirelo_install_package_docs component)
  set(package ${mirelo_package_of_${component}})
  set(MIRELO_PACKAGE ${package})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  set(out ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${MIRELO_GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/${package}/changelog > ${out}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${package}/changelog VERBATIM)
  add_custom_target(mirelo_changelog_${component} ALL DEPENDS ${out})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${out} ${ARGN}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

install(TARGETS mirelo-update-helper RUNTIME DESTINATION ${MIRELO_PRIVATE_DIR} COMPONENT helper)
install(TARGETS mirelo-update-core LIBRARY DESTINATION ${MIRELO_PRIVATE_DIR} COMPONENT helper)
install(TARGETS mirelo-open RUNTIME DESTINATION ${MIRELO_PRIVATE_DIR} COMPONENT helper)
mirelo_install_man_pages(helper mirelo-update-helper.1 mirelo-open.1)
mirelo_install_package_docs(helper ${CMAKE_SOURCE_DIR}/README.md)

install(TARGETS mirelo-update-window LIBRARY DESTINATION ${MIRELO_PRIVATE_DIR} COMPONENT window)
# Its translations, found beside it as in the build tree.
foreach(language IN LISTS MIRELO_WINDOW_LANGUAGES)
  install(FILES ${CMAKE_BINARY_DIR}/bin/locale/${language}/LC_MESSAGES/mirelo-update-helper.mo
    DESTINATION ${MIRELO_PRIVATE_DIR}/locale/${language}/LC_MESSAGES COMPONENT window)
endforeach()
mirelo_install_package_docs(window)

install(TARGETS mirelo-meeting-helper RUNTIME DESTINATION ${MIRELO_PRIVATE_DIR} COMPONENT meeting)
mirelo_install_man_pages(meeting mirelo-meeting-helper.1)
mirelo_install_package_docs(meeting)

# What lintian notes about the helpers' packages that is so by design, with the reasons.
foreach(component helper meeting)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${mirelo_package_of_${component}}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${mirelo_package_of_${component}}
    COMPONENT ${component})
endforeach()

install(TARGETS mirelo-codesign mirelo-bundle mirelo-sample-app mirelo-delta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
mirelo_install_man_pages(tools mirelo-codesign.1 mirelo-bundle.1 mirelo-sample-app.1 mirelo-delta.1)
mirelo_install_package_docs(tools)

install(TARGETS mirelo-update-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
mirelo_install_man_pages(client mirelo-update-client.1)
mirelo_install_package_docs(client)

# The library: the versioned file in the runtime package, the link used at build time in the
# development package.
install(TARGETS mirelo_update_client EXPORT MireloUpdateClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
mirelo_install_package_docs(runtime)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/client/include/mirelo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
set(mirelo_client_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/MireloUpdateClient)
install(EXPORT MireloUpdateClientTargets NAMESPACE Mirelo:: DESTINATION ${mirelo_client_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/client/MireloUpdateClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/MireloUpdateClientConfig.cmake INSTALL_DESTINATION ${mirelo_client_cmake_dir}
  PATH_VARS MIRELO_HELPER_PATH)
# Versions of one major number are compatible: the major number is the SONAME's.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/MireloUpdateClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/MireloUpdateClientConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/MireloUpdateClientConfigVersion.cmake
  DESTINATION ${mirelo_client_cmake_dir} COMPONENT dev)
# The pkg-config file names the prefix that the tree is installed into (known only at install
# time: cpack and `cmake --install --prefix` choose it then), so that its flags are plain
# paths, and none at all for /usr, where the compiler looks anyway. A tree unpacked elsewhere
# is found through PKG_CONFIG_SYSROOT_DIR, as cross builds do.
set(mirelo_pc_template ${CMAKE_SOURCE_DIR}/client/mirelo-update-client.pc.in)
set(mirelo_pc_folder ${CMAKE_BINARY_DIR}/packaging/pkgconfig)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(MIRELO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(MIRELO_HELPER_PATH \"${MIRELO_HELPER_PATH}\")
  string(MD5 mirelo_pc_key \"\${MIRELO_PC_PREFIX}\")
  configure_file(\"${mirelo_pc_template}\" \"${mirelo_pc_folder}/\${mirelo_pc_key}/mirelo-update-client.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
    FILES \"${mirelo_pc_folder}/\${mirelo_pc_key}/mirelo-update-client.pc\")
" COMPONENT dev)
mirelo_install_package_docs(dev ${CMAKE_SOURCE_DIR}/client/integration-guide.md)
install(FILES ${CMAKE_SOURCE_DIR}/client/examples/update_example.cc ${CMAKE_SOURCE_DIR}/client/examples/update_example.c
  ${CMAKE_SOURCE_DIR}/client/examples/update_example.py ${CMAKE_SOURCE_DIR}/client/examples/Info.plist
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${mirelo_package_of_dev}/examples COMPONENT dev)
# The C interface's page, and one name per function that leads to it (man mirelo_client_prepare).
mirelo_install_man_pages(dev mirelo_update_client.3)
file(STRINGS ${CMAKE_SOURCE_DIR}/client/include/mirelo/update_client_c.h mirelo_c_declarations REGEX "MIRELO_CLIENT_API")
set(mirelo_c_functions)
foreach(declaration IN LISTS mirelo_c_declarations)
  if(declaration MATCHES "[ *](mirelo_[a-z_]+)\\(")
    list(APPEND mirelo_c_functions ${CMAKE_MATCH_1})
  endif()
endforeach()
set(mirelo_man3_links)
foreach(function IN LISTS mirelo_c_functions)
  set(link ${CMAKE_BINARY_DIR}/man/links/${function}.3.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man/links)
  file(CREATE_LINK mirelo_update_client.3.gz ${link} SYMBOLIC)
  list(APPEND mirelo_man3_links ${link})
endforeach()
install(FILES ${mirelo_man3_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/client/include/mirelo/update_client_c.h)
add_custom_target(mirelo_man_pages ALL DEPENDS ${mirelo_compressed_pages})

# One package per component. Library dependencies are read off the binaries by
# dpkg-shlibdeps; the system tools that the programs start, and the packages of ours that a
# component needs, are declared.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelo)
set(CPACK_PACKAGE_VENDOR "Mirelo")
set(CPACK_PACKAGE_CONTACT "Mirelo developers <dev@mirelo.invalid>")
# No package-wide summary: CPack would put it above every component's description. The first
# line of each component's description is that package's summary.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL helper window meeting tools client runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# All packages come from one source, so that lintian, given them together, knows that the
# documentation folder of a -dbgsym package may be a link to that of the package it serves.
set(CPACK_DEBIAN_PACKAGE_SOURCE mirelo)
# Stripped programs; their debug symbols go into one -dbgsym package (.ddeb) per package.
# CPack strips while it splits the symbols off, so CPACK_STRIP_FILES stays off: stripping
# first would leave nothing to split.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The shlibs file of the client library's package is written by the fixups (below), beside its
# symbols file: CPack's own would also look at the helper's modules, which have no SONAME
# because nothing links them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian_fixups.cmake)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ${mirelo_package_of_helper})
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "unzip")
set(CPACK_DEBIAN_HELPER_PACKAGE_SUGGESTS "${mirelo_package_of_window} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_HELPER_DESCRIPTION
  "update helper of the Mirelo desktop application\nmirelo-update-helper prepares, verifies and atomically installs updates of\nMirelo. Its sessions run headless unless mirelo-update-window is\ninstalled, which shows their progress in a window.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${mirelo_package_of_window})
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${mirelo_package_of_helper} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
  "progress window of the Mirelo update helper\nThe GTK module that mirelo-update-helper loads to show an update\nsession's progress when a display can be opened.")

set(CPACK_DEBIAN_MEETING_PACKAGE_NAME ${mirelo_package_of_meeting})
set(CPACK_COMPONENT_MEETING_DESCRIPTION
  "meeting helper of the Mirelo desktop application\nmirelo-meeting-helper reports the processes that capture microphone input,\nthrough PulseAudio or PipeWire's PulseAudio server.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${mirelo_package_of_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "zip")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "signing and sample tools for Mirelo application bundles\nmirelo-codesign signs and checks application bundles with an Ed25519 key;\nmirelo-bundle makes a signed bundle from a folder of a program's files;\nmirelo-sample-app writes signed sample applications and their update\narchives for tests and demonstrations; mirelo-delta makes delta updates\nbetween two signed bundles.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ${mirelo_package_of_client})
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "${mirelo_package_of_helper} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "drive updates of Mirelo from a shell\nmirelo-update-client prepares an update in the background, starts the\nupdate session, confirms the relaunched version and cleans up, through\nthe update helper of the mirelo-update-helper package.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${mirelo_package_of_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "client library of the Mirelo update helper\nThe desktop application's side of the Mirelo update helper: it prepares\nupdates in the background, starts the update session and confirms the\nrelaunched version, with a C++ and a C interface.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${mirelo_package_of_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${MIRELO_CLIENT_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library of the Mirelo update helper - development files\nHeaders of the C++ and C interfaces, the CMake package\nMireloUpdateClient, the pkg-config file mirelo-update-client and three\nexample programs (C++, C and Python).")
include(CPack)

if(BUILD_TESTING)
  # The installed programs, not the build tree's, prepare and install an update.
  foreach(how install package)
    add_test(NAME installed_programs_${how}
      COMMAND bash ${CMAKE_SOURCE_DIR}/testing/installed_programs_test.sh ${how} ${CMAKE_BINARY_DIR})
    set_tests_properties(installed_programs_${how} PROPERTIES TIMEOUT 600)
  endforeach()

  # Applications built against the installed client library alone update an application.
  foreach(how install package)
    add_test(NAME client_consumers_${how}
      COMMAND bash ${CMAKE_SOURCE_DIR}/testing/client_consumers_test.sh ${how} ${CMAKE_BINARY_DIR})
    set_tests_properties(client_consumers_${how} PROPERTIES TIMEOUT 600)
  endforeach()

  # Every package passes lintian without errors or warnings.
  add_test(NAME packages_lintian COMMAND bash ${CMAKE_SOURCE_DIR}/testing/packages_lintian_test.sh ${CMAKE_BINARY_DIR}
    ${CMAKE_CXX_COMPILER_ID} "${CMAKE_BUILD_TYPE}")
  set_tests_properties(packages_lintian PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
