# Desktop integration and the Debian package (cpack -G DEB in the build dir).
install(FILES packaging/tavorinex-finder.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/icons/tavorinex-finder.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES packaging/icons/tavorinex-finder-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tavorinex-finder.png)
endforeach()
install(FILES packaging/example.tavorinex.finder.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The manual page and the changelog go in gzipped, as Debian's policy asks:
# best compression, no name or time stamp in the gzip header.
find_program(TF_GZIP gzip REQUIRED)
set(TF_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(TF_GZIPPED)
foreach(name tavorinex-finder.1 changelog)
  add_custom_command(
    OUTPUT ${TF_PACKAGING_OUT}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${name} ${TF_PACKAGING_OUT}/${name}
    COMMAND ${TF_GZIP} -9nf ${TF_PACKAGING_OUT}/${name}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${name}
    VERBATIM)
  list(APPEND TF_GZIPPED ${TF_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(packaging-docs ALL DEPENDS ${TF_GZIPPED})
install(FILES ${TF_PACKAGING_OUT}/tavorinex-finder.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TF_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tavorinex-finder)
set(CPACK_PACKAGE_VENDOR "Tavorinex")
set(CPACK_PACKAGE_CONTACT "Tavorinex Finder developers <finder@tavorinex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Finds the Tavorinex LED controllers on the local network")
set(CPACK_PACKAGE_DESCRIPTION "Tavorinex Finder discovers Tavorinex and pre-2.0 LED lighting controllers
on the local network by multicast DNS and lists them, with their address,
firmware version, MAC address and LED count, on a page it opens in the web
browser.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
