# The Windows program's icon and its NSIS installer,
# tavorinex-finder-<version>-setup.exe in the build folder (makensis, from
# Debian's nsis).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TF_MAKENSIS makensis REQUIRED)

# The icon, from the PNG sizes the Linux package ships.
set(TF_ICON ${CMAKE_BINARY_DIR}/tavorinex-finder.ico)
set(TF_ICON_PNGS)
foreach(size 16 32 48 64 128 256)
  list(APPEND TF_ICON_PNGS ${CMAKE_SOURCE_DIR}/packaging/icons/tavorinex-finder-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${TF_ICON}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/windows/make-ico.py ${TF_ICON} ${TF_ICON_PNGS}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/make-ico.py ${TF_ICON_PNGS}
  VERBATIM)

# The program carries the icon, so Explorer and the Start menu show it, its
# version information (the firewall's prompt and Task Manager show its
# description) and its manifest.
enable_language(RC)
set(TF_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(TF_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TF_MANIFEST ${CMAKE_BINARY_DIR}/generated/tavorinex-finder.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tavorinex-finder.manifest ${TF_MANIFEST} @ONLY)
set(TF_RC ${CMAKE_BINARY_DIR}/generated/tavorinex-finder.rc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tavorinex-finder.rc.in ${TF_RC} @ONLY)
set_source_files_properties(${TF_RC} PROPERTIES OBJECT_DEPENDS "${TF_ICON};${TF_MANIFEST}")
target_sources(tavorinex-finder PRIVATE ${TF_RC})

set(TF_SETUP ${CMAKE_BINARY_DIR}/tavorinex-finder-${PROJECT_VERSION}-setup.exe)
set(TF_NSI ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi)
add_custom_command(
  OUTPUT ${TF_SETUP}
  COMMAND ${TF_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:tavorinex-finder> -DICON=${TF_ICON}
          -DLICENSE=${CMAKE_SOURCE_DIR}/LICENSE -DOUTFILE=${TF_SETUP} ${TF_NSI}
  DEPENDS tavorinex-finder ${TF_NSI} ${TF_ICON} ${CMAKE_SOURCE_DIR}/LICENSE
  COMMENT "Making the installer"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${TF_SETUP})
