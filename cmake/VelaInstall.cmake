# What `cmake --install` puts where, the CMake package, the pkg-config file and the Debian
# packages. Included by the top-level CMakeLists.txt after every target is defined.
#
# NAME is VelaPlayer for the Qt 5 build and VelaPlayerQt6 for the Qt 6 one, name its lower-case
# file name (velaplayer, velaplayer-qt6), so that both builds install into one prefix:
#
#   <libdir>/libNAME.so.1.0.0 (.so.1, .so)     the component; run path $ORIGIN/name
#   <libdir>/name/lib*.so                      its helper libraries; run path $ORIGIN
#   <includedir>/name/                         the public headers
#   <libdir>/cmake/NAME/                       find_package(NAME) -> NAME::VelaPlayer
#   <libdir>/cmake/VelaPlayerQt5/              (Qt 5) the same as VelaPlayerQt5::VelaPlayer
#   <libdir>/pkgconfig/name.pc                 pkg-config --cflags --libs name
#   <datadir>/velaplayer/effects/              the example effect packages (one set for both)
#   <bindir>/velaplay, velaplay-qt6            the host program
#
# The helper libraries keep their short names in a folder of their own, so they meet no other
# library of the same name (nor the other major's); the component and velaplay find them through
# relative run paths, and the win32 loader finds pf_core beside itself there.

include(CMakePackageConfigHelpers)

if(NOT TARGET VelaPlayer)
  return()
endif()

# The package's name for the component, also for a project that builds it with add_subdirectory.
add_library(${VELA_NAME}::VelaPlayer ALIAS VelaPlayer)

if(VELA_QT_MAJOR STREQUAL "6")
  set(vela_name velaplayer-qt6)
else()
  set(vela_name velaplayer)
endif()
set(VELA_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${vela_name})
set(VELA_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${vela_name})
set(VELA_HELPER_LIBRARIES corvabase win32 pf_core velacompositor mediafilter)
set(VELA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${VELA_NAME})

# The public headers: what VelaPlayer.h includes, directly or not, and the image types that
# sigVideoFrame carries. Each lands under <includedir>/name/ at its path below src/ or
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
          DESTINATION ${VELA_INCLUDEDIR}/${folder} COMPONENT dev)
endforeach()

# The component: versioned, with the helper folder on its run path.
set_target_properties(VelaPlayer PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN/${vela_name}")
# A host that links the component also links the compositor library (for the image types), and
# the loader looks for that in the host's run path: give it the helper folder.
target_link_options(VelaPlayer INTERFACE
  "$<INSTALL_INTERFACE:LINKER:-rpath,$<INSTALL_PREFIX>/${VELA_PRIVATE_LIBDIR}>")
install(TARGETS VelaPlayer EXPORT ${VELA_NAME}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${VELA_INCLUDEDIR})

# The helpers. Only the compositor library is a target of the package (NAME::velacompositor,
# which NAME::VelaPlayer brings along); the others are the component's own business.
foreach(lib IN LISTS VELA_HELPER_LIBRARIES)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    if(lib STREQUAL "velacompositor")
      set(export EXPORT ${VELA_NAME}Targets)
    else()
      set(export "")
    endif()
    install(TARGETS ${lib} ${export} LIBRARY DESTINATION ${VELA_PRIVATE_LIBDIR} COMPONENT runtime)
  endif()
endforeach()

install(EXPORT ${VELA_NAME}Targets NAMESPACE ${VELA_NAME}:: DESTINATION ${VELA_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelaPlayerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/${VELA_NAME}Config.cmake INSTALL_DESTINATION ${VELA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${VELA_NAME}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${VELA_NAME}Config.cmake
              ${PROJECT_BINARY_DIR}/${VELA_NAME}ConfigVersion.cmake
        DESTINATION ${VELA_CMAKE_DIR} COMPONENT dev)
# The Qt 5 package goes by the name of its major too (VelaPlayerQt5), so that a host for either
# major finds it as VelaPlayerQt${VELA_QT_MAJOR}.
if(NOT VELA_QT_MAJOR STREQUAL "6")
  add_library(VelaPlayerQt5::VelaPlayer ALIAS VelaPlayer)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelaPlayerQt5ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/VelaPlayerQt5Config.cmake
                ${PROJECT_BINARY_DIR}/VelaPlayerQt5ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VelaPlayerQt5 COMPONENT dev)
endif()

# pkg-config: written at install time, so it names the prefix actually installed to
# (`--prefix`, or /usr inside the Debian package).
install(CODE "
  set(VELA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VELA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VELA_PC_VERSION \"${PROJECT_VERSION}\")
  set(VELA_PC_NAME \"${vela_name}\")
  set(VELA_PC_LIBRARY \"${VELA_NAME}\")
  set(VELA_PC_QT_MAJOR \"${VELA_QT_MAJOR}\")
  set(VELA_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/velaplayer.pc.in\")
  set(VELA_PC_OUTPUT \"${PROJECT_BINARY_DIR}/${vela_name}.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/WritePkgConfig.cmake\")
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/${vela_name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/effects/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velaplayer/effects
        COMPONENT effects)

# velaplay drives the component of its own Qt major; the Qt 6 one is velaplay-qt6, so that both
# install into one prefix.
if(TARGET velaplay)
  if(VELA_QT_MAJOR STREQUAL "6")
    set_target_properties(velaplay PROPERTIES OUTPUT_NAME velaplay-qt6)
  endif()
  file(RELATIVE_PATH bin_to_private ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${VELA_PRIVATE_LIBDIR})
  set_target_properties(velaplay PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")
  install(TARGETS velaplay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# The Debian packages (`make deb`), for /usr, their run-time dependencies found by
# dpkg-shlibdeps. Only for the project built on its own. Per Qt major a run-time package
# (libvelaplayer1, libvelaplayerqt6-1) and a -dev package; the Qt 5 build also makes velaplay's
# package and the example effects' (the same files for both majors, so in one package).
if(VELA_TOP_LEVEL)
  if(VELA_QT_MAJOR STREQUAL "6")
    set(deb_lib libvelaplayerqt6-${PROJECT_VERSION_MAJOR})
    set(deb_dev libvelaplayerqt6-dev)
    set(deb_qt_dev qt6-base-dev)
    set(CPACK_COMPONENTS_ALL runtime dev)
  else()
    set(deb_lib libvelaplayer${PROJECT_VERSION_MAJOR})
    set(deb_dev libvelaplayer-dev)
    set(deb_qt_dev qtbase5-dev)
    set(CPACK_COMPONENTS_ALL runtime dev tool effects)
  endif()
  set(deb_version "${PROJECT_VERSION}")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_NAME velaplayer)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "VelaPlayer")
  set(CPACK_PACKAGE_CONTACT "VelaPlayer developers <velaplayer@localhost>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # velaplay links the compositor library of the run-time package: dpkg-shlibdeps finds it in
  # the build tree (and depends on the package by the line below).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${deb_lib})
  # The component reads Qt's private object internals (src/CMakeLists.txt), whose layout holds
  # for the Qt release it was built with only: depend on that release's ABI, as Debian's own
  # packages that use Qt's private headers do.
  if(VELA_QT_MAJOR STREQUAL "6")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "qt6-base-abi (= ${Qt6Core_VERSION})")
  else()
    string(REPLACE "." "-" qt_abi "${Qt5Core_VERSION}")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "qtbase-abi-${qt_abi}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
      "Timeline video player component for Qt ${VELA_QT_MAJOR} editing applications\nlib${VELA_NAME} plays a timeline of clips as one programme (FFmpeg, SDL2 sound, frames\nas Qt signals through a GL effect chain or the CPU), with its helper libraries.")
  # EGL and GL need a driver behind them (Mesa's renders on the CPU where there is no GPU);
  # without one the component still plays, converting frames on the CPU.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libegl-mesa0, libgl1-mesa-dri")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "velaplayer-effects")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${deb_dev})
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_lib} (= ${deb_version}), ${deb_qt_dev}")
  set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
      "Timeline video player component for Qt ${VELA_QT_MAJOR} - development files\nHeaders, the CMake package ${VELA_NAME} and the pkg-config file ${vela_name}.pc of\nlib${VELA_NAME}.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME velaplay)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
  # The component is loaded by name at run time, so dpkg-shlibdeps cannot see it. --demo makes
  # its sample clips with the ffmpeg tool; playing needs none.
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${deb_lib} (= ${deb_version}), velaplayer-effects (= ${deb_version})")
  set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "ffmpeg")
  set(CPACK_COMPONENT_TOOL_DESCRIPTION
      "Command-line host of the timeline video player component\nvelaplay plays files as one programme, prints every signal as JSON, saves frames and\ncontact sheets, and shows a preview window.")

  set(CPACK_DEBIAN_EFFECTS_PACKAGE_NAME velaplayer-effects)
  set(CPACK_DEBIAN_EFFECTS_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_EFFECTS_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_EFFECTS_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_COMPONENT_EFFECTS_DESCRIPTION
      "Example effect packages of the timeline video player component\nGLSL effect packages (greyscale, fade and others) for the component's GPU effect stage.")
  include(CPack)
endif()
