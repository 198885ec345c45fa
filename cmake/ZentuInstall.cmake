# What `cmake --install` lays out under the prefix:
#   bin/zentu, bin/zentu-backend
#   lib/zentu/        the component, the secondary collector, the framework libraries
#   include/hx/       the framework's headers
#   lib/cmake/ZentuHost/  a package config exporting the framework targets
#   share/man/man1/   zentu.1, zentu-backend.1 (help2man, from --help)
#   lib/systemd/{system,user}/  zentu-backend.service, zentu.service
#   etc/logrotate.d/  zentu-backend (/etc/logrotate.d under the prefix /usr)
# Components: "client" (the host and what it loads), "backend", "dev".
# Every run-time path is relative to the installed file ($ORIGIN), so the
# prefix may be moved or chosen at install time.
include(CMakePackageConfigHelpers)

set(ZENTU_INSTALL_LIBDIR lib/zentu)

# The libraries find each other beside themselves, the host finds them one
# folder up and over.
set_target_properties(hxbase hxutility hxui zentucollect PellCollect PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(zentu PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZENTU_INSTALL_LIBDIR}")

install(TARGETS zentu RUNTIME DESTINATION bin COMPONENT client)
install(TARGETS zentucollect PellCollect LIBRARY DESTINATION ${ZENTU_INSTALL_LIBDIR} COMPONENT client)
install(TARGETS hxcom hxbase hxutility hxui EXPORT ZentuHostTargets
  LIBRARY DESTINATION ${ZENTU_INSTALL_LIBDIR} COMPONENT client
  INCLUDES DESTINATION include)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/hx/include/hx DESTINATION include COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

set(ZENTU_CMAKE_DIR lib/cmake/ZentuHost)
install(EXPORT ZentuHostTargets NAMESPACE ZentuHost:: DESTINATION ${ZENTU_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/ZentuHostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/ZentuHostConfig.cmake INSTALL_DESTINATION ${ZENTU_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/ZentuHostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ZentuHostConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/ZentuHostConfigVersion.cmake DESTINATION ${ZENTU_CMAKE_DIR} COMPONENT dev)

# Manual pages from each program's --help and --version, made at build time.
find_program(HELP2MAN help2man REQUIRED)
set(ZENTU_MAN_DIR ${CMAKE_BINARY_DIR}/man)
function(zentu_man_page target component summary)
  set(page ${ZENTU_MAN_DIR}/${target}.1)
  set(steps)
  set(include)
  if(target STREQUAL "zentu-backend")
    # Its subcommands' options, each from its own --help.
    set(include ${ZENTU_MAN_DIR}/${target}.commands)
    set(steps COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${include}
                      -P ${CMAKE_SOURCE_DIR}/cmake/ZentuManCommands.cmake)
    set(include --include=${include})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTU_MAN_DIR}
    ${steps}
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name=${summary} --section=1
            ${include} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/ZentuManCommands.cmake
    COMMENT "Manual page ${target}.1"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION share/man/man1 COMPONENT ${component})
endfunction()
zentu_man_page(zentu client "the chat client's host running the diagnostic-collection component")
zentu_man_page(zentu-backend backend "reference back end of the diagnostic collection: log API, storage, push")

# The units name the programs under the prefix of this install, which is
# only known when it runs (cmake --install --prefix, CPack's /usr).
function(zentu_install_unit template destination component)
  get_filename_component(unit ${template} NAME_WLE)
  install(CODE "
    set(ZENTU_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${unit}\")
    configure_file(\"${template}\" \"\${unit}\" @ONLY)
    message(STATUS \"Installing: \${unit}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")"
    COMPONENT ${component})
endfunction()
zentu_install_unit(${CMAKE_SOURCE_DIR}/packaging/zentu-backend.service.in lib/systemd/system backend)
zentu_install_unit(${CMAKE_SOURCE_DIR}/packaging/zentu.service.in lib/systemd/user client)

# The configuration folder as GNUInstallDirs reckons it: /etc for the prefix
# /usr (the package), PREFIX/etc for any other, decided at install time
# (file(INSTALL) puts DESTDIR in front itself).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
  else()
    set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/zentu-backend.logrotate\" DESTINATION \"\${etc}/logrotate.d\"
       RENAME zentu-backend PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
  COMPONENT backend)

include(${CMAKE_SOURCE_DIR}/packaging/package.cmake)
