# find_package(VelaPlayerQt5): the Qt 5 package VelaPlayer under the name of its Qt major, so
# that a host built for either major finds the component as VelaPlayerQt${major} and links
# VelaPlayerQt${major}::VelaPlayer (the Qt 6 package is VelaPlayerQt6 itself).
include(CMakeFindDependencyMacro)
find_dependency(VelaPlayer ${VelaPlayerQt5_FIND_VERSION} CONFIG
                PATHS "${CMAKE_CURRENT_LIST_DIR}/../VelaPlayer" NO_DEFAULT_PATH)
if(NOT TARGET VelaPlayerQt5::VelaPlayer)
  add_library(VelaPlayerQt5::VelaPlayer INTERFACE IMPORTED)
  set_target_properties(VelaPlayerQt5::VelaPlayer PROPERTIES
    INTERFACE_LINK_LIBRARIES VelaPlayer::VelaPlayer)
endif()
