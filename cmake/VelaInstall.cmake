# What `cmake --install` puts where, the CMake package, the pkg-config file and the Debian
# package. Included by the top-level CMakeLists.txt after every target is defined.
#
#   <libdir>/libVelaPlayer.so.1.0.0 (.so.1, .so)  the component; run path $ORIGIN/velaplayer
#   <libdir>/velaplayer/lib*.so                   its helper libraries; run path $ORIGIN
#   <includedir>/velaplayer/                      the public headers
#   <libdir>/cmake/VelaPlayer/                    find_package(VelaPlayer) -> VelaPlayer::VelaPlayer
#   <libdir>/pkgconfig/velaplayer.pc              pkg-config --cflags --libs velaplayer
#   <datadir>/velaplayer/effects/                 the example effect packages
#   <bindir>/velaplay                             the host program
#
# The helper libraries keep their short names in a folder of their own, so they meet no other
# library of the same name; the component and velaplay find them through relative run paths,
# and the win32 loader finds pf_core beside itself there.

include(CMakePackageConfigHelpers)

if(NOT TARGET VelaPlayer)
  return()
endif()

# The package's name for the component, also for a project that builds it with add_subdirectory.
add_library(VelaPlayer::VelaPlayer ALIAS VelaPlayer)

set(VELA_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/velaplayer)
set(VELA_HELPER_LIBRARIES corvabase win32 pf_core velacompositor mediafilter)
set(VELA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelaPlayer)

# The public headers: what VelaPlayer.h includes, directly or not, and the image types that
# sigVideoFrame carries. Each lands under <includedir>/velaplayer/ at its path below src/ or
# below its SDK library's include/, so the headers' own #include lines resolve there.
set(VELA_PUBLIC_HEADERS
  src/VelaPlayer.h
  src/VelaAVFrameWrap.h
  sdk/velacompositor/include/velacompositor/Export.h
  sdk/velacompositor/include/velacompositor/VelaImage.h
  sdk/velacompositor/include/velacompositor/VelaWGLImage.h)

foreach(header IN LISTS VELA_PUBLIC_HEADERS)
  string(REGEX REPLACE "^(src|sdk/[^/]+/include)/" "" relative ${header})
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velaplayer/${folder} COMPONENT dev)
endforeach()

# The component: versioned, with the helper folder on its run path.
set_target_properties(VelaPlayer PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN/velaplayer")
# A host that links the component also links the compositor library (for the image types), and
# the loader looks for that in the host's run path: give it the helper folder.
target_link_options(VelaPlayer INTERFACE
  "$<INSTALL_INTERFACE:LINKER:-rpath,$<INSTALL_PREFIX>/${VELA_PRIVATE_LIBDIR}>")
install(TARGETS VelaPlayer EXPORT VelaPlayerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velaplayer)

# The helpers. Only the compositor library is a target of the package (VelaPlayer::velacompositor,
# which VelaPlayer::VelaPlayer brings along); the others are the component's own business.
foreach(lib IN LISTS VELA_HELPER_LIBRARIES)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    if(lib STREQUAL "velacompositor")
      set(export EXPORT VelaPlayerTargets)
    else()
      set(export "")
    endif()
    install(TARGETS ${lib} ${export} LIBRARY DESTINATION ${VELA_PRIVATE_LIBDIR} COMPONENT runtime)
  endif()
endforeach()

install(EXPORT VelaPlayerTargets NAMESPACE VelaPlayer:: DESTINATION ${VELA_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelaPlayerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VelaPlayerConfig.cmake INSTALL_DESTINATION ${VELA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelaPlayerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelaPlayerConfig.cmake
              ${PROJECT_BINARY_DIR}/VelaPlayerConfigVersion.cmake
        DESTINATION ${VELA_CMAKE_DIR} COMPONENT dev)

# pkg-config: written at install time, so it names the prefix actually installed to
# (`--prefix`, or /usr inside the Debian package).
install(CODE "
  set(VELA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VELA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VELA_PC_VERSION \"${PROJECT_VERSION}\")
  set(VELA_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/velaplayer.pc.in\")
  set(VELA_PC_OUTPUT \"${PROJECT_BINARY_DIR}/velaplayer.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/WritePkgConfig.cmake\")
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/velaplayer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/effects/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velaplayer/effects
        COMPONENT runtime)

if(TARGET velaplay)
  file(RELATIVE_PATH bin_to_private ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${VELA_PRIVATE_LIBDIR})
  set_target_properties(velaplay PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")
  install(TARGETS velaplay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The Debian package (`make deb`): everything above in one package for /usr, its run-time
# dependencies found by dpkg-shlibdeps. Only for the project built on its own.
if(VELA_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME velaplayer)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "VelaPlayer")
  set(CPACK_PACKAGE_CONTACT "VelaPlayer developers <velaplayer@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Timeline video player component for Qt 5 editing applications")
  set(CPACK_PACKAGE_DESCRIPTION
      "libVelaPlayer plays a timeline of clips as one programme (FFmpeg, SDL2 sound, frames as\nQt signals through a GL effect chain or the CPU), with its helper libraries, headers,\nCMake and pkg-config files, example effect packages and the velaplay host program.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # EGL and GL need a driver behind them (Mesa's renders on the CPU where there is no GPU);
  # without one the component still plays, converting frames on the CPU.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libegl-mesa0, libgl1-mesa-dri")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qtbase5-dev, pkg-config")
  include(CPack)
endif()
