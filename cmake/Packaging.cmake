# Debian package of the service: `cmake --build <dir> --target package`.
# Paths are absolute: the package lays out a system service, not a relocatable tree.

install(TARGETS web-proxy RUNTIME DESTINATION /usr/bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/web-proxy.service DESTINATION /lib/systemd/system)
# Only the sample is shipped; postinst creates the settings file from it when there is none,
# so an upgrade never overwrites the operator's settings.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/web-proxy-config.toml.sample DESTINATION /opt/corvel/etc)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION /usr/share/doc/web-proxy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME web-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvel")
set(CPACK_PACKAGE_CONTACT "Corvel <support@corvel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvel Web Proxy: intercepting forward proxy of the privileged-access platform")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Library dependencies from the binary itself when the Debian tool is there; otherwise
# the Debian 12 names of what the service links.
find_program(WP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libssl3, libtomlplusplus3, libboost-json1.81.0, libboost-url1.81.0, libboost-container1.81.0, libpugixml1v5")
  if(WP_TCMALLOC_LIB)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libtcmalloc-minimal4")
  endif()
endif()

include(CPack)
