# Installation of the tool and the libraries, the CMake package that hosts find with
# find_package(vek CONFIG), and the Debian package built by `cpack -G DEB`.

include(CMakePackageConfigHelpers)

install(TARGETS tarvex-data-normalizer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

vek_install_export()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vekConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake
    INSTALL_DESTINATION ${VEK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vekConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vekConfigVersion.cmake
    DESTINATION ${VEK_INSTALL_CMAKEDIR})

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Data normalizer of the scanning server's database, with the vek core library")
set(CPACK_PACKAGE_CONTACT "vek developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The tool's own shared libraries are found by dpkg-shlibdeps; the list adds what only the libraries link,
# what is loaded at run time (the QPSQL driver) and the servers the library runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6, libqt6network6, libqt6sql6, libqt6sql6-psql, libqt6qml6, libqt6core5compat6, libprotobuf32, libyaml-cpp0.7, libquazip1-qt6-1, libssl3, zlib1g, postgresql-15, nginx, libnginx-mod-http-lua, libnginx-mod-http-headers-more-filter")
include(CPack)
