# `make package` (the build's `package` target): Debian packages, one per
# install component. Their library dependencies come from dpkg-shlibdeps.
#   zentu-backend  bin/zentu-backend, its manual page, its system unit
#   zentu          the host, the component and the framework libraries, the user unit
#   zentu-dev      the framework's headers and CMake package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zentu")
set(CPACK_PACKAGE_CONTACT "Zentu developers <dev@zentu.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL backend client dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the framework libraries in the package's own folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib/zentu)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Debian keeps symbols apart; the packages carry stripped programs.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_BACKEND_PACKAGE_NAME zentu-backend)
set(CPACK_COMPONENT_BACKEND_DESCRIPTION
  "Reference back end of the Zentu diagnostic collection\n The log API, object storage and push channel the collection component talks to,\n with the admin command line; runs as the systemd service zentu-backend.")
# The service is enabled and started when the package is configured,
# stopped when it is removed.
set(CPACK_DEBIAN_BACKEND_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian-backend/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian-backend/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian-backend/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian-backend/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zentu)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "Zentu host with the diagnostic-collection component\n The host client zentu, the component libzentucollect.so, the secondary\n collector and the host framework libraries; runs as the user unit zentu.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zentu-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Headers and CMake package of the Zentu host framework\n Build a component against the framework with find_package(ZentuHost).")
set(CPACK_COMPONENT_DEV_DEPENDS client)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")

include(CPack)
