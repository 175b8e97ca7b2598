# Installation: programs in bin/, libraries and plug-ins in lib/ (RUNPATH $ORIGIN/../lib, as in
# the build tree), the public headers in include/<library>/, pkg-config files and CMake package
# configs for orvelhmd and GripManager, and the udev rules. `cmake --install build --prefix P`.
# Libraries go to <prefix>/lib whatever the prefix: the programs' RUNPATH ($ORIGIN/../lib) and
# the runtime library's search for bin/lumoralinkhcsvc beside its lib folder rely on it.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVEL_VERSION 0.1.0)
set(ORVEL_SOVERSION 0)
set(ORVEL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder for the udev rules (relative to the install prefix, or absolute)")

# The version that every program's --version prints.
set_property(SOURCE ${PROJECT_SOURCE_DIR}/platform/cli_args.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/platform
             APPEND PROPERTY COMPILE_DEFINITIONS ORVEL_VERSION="${ORVEL_VERSION}")

# Programs. The runtime library starts lumoralinkhcsvc from the bin folder beside its lib folder.
# A step that adds a program, library or plug-in adds it to these lists.
set(ORVEL_INSTALLED_PROGRAMS lumoralinkserver lumoralinkhcsvc orvel-sim zcht_host orvel-vrhost orvel-fwupdate
  orvel-vslam-replay)
set(ORVEL_INSTALLED_LIBRARIES orvelhmd GripManager)
set(ORVEL_INSTALLED_PLUGINS Logport64 Launchshim64 orvel_gfx)
install(TARGETS ${ORVEL_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Libraries with a versioned SONAME; plug-ins keep the exact file names their hosts load.
set_target_properties(${ORVEL_INSTALLED_LIBRARIES} PROPERTIES
  VERSION ${ORVEL_VERSION} SOVERSION ${ORVEL_SOVERSION})
install(TARGETS ${ORVEL_INSTALLED_LIBRARIES} ${ORVEL_INSTALLED_PLUGINS}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The tracking-runtime driver folder <lib>/orvelhmd: its manifest, the plug-in with the graphics
# library it loads through $ORIGIN in bin/linux64, and resources/ (what "{orvelhmd}" names).
set(ORVEL_DRIVER_FOLDER ${CMAKE_INSTALL_LIBDIR}/orvelhmd)
install(FILES ${PROJECT_SOURCE_DIR}/openvr_orvelhmd/driver.vrdrivermanifest DESTINATION ${ORVEL_DRIVER_FOLDER})
install(TARGETS driver_orvelhmd orvel_gfx LIBRARY DESTINATION ${ORVEL_DRIVER_FOLDER}/bin/linux64)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/openvr_orvelhmd/resources/ DESTINATION ${ORVEL_DRIVER_FOLDER}/resources)

# Public headers. The runtime library's API is C (these headers compile as C); the controller
# manager's API is C++.
set(_orvel_src ${PROJECT_SOURCE_DIR}/orvel_system/src)
# The same paths as in the source tree's src/ ("camera/camera_api.h").
install(FILES
  ${_orvel_src}/orvelhmd.h
  ${_orvel_src}/orvelhmd_export.h
  ${_orvel_src}/device_api.h
  ${_orvel_src}/shm_accessor_api_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd)
install(FILES ${_orvel_src}/serial/orvelhmd_serial_api_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/serial)
install(FILES ${_orvel_src}/camera/camera_api.h ${_orvel_src}/camera/calib_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/camera)
install(FILES ${_orvel_src}/unity/unity_plugin.h ${_orvel_src}/unity/unity_interfaces.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/unity)
install(FILES ${_orvel_src}/controller/zc_controller_exports.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/controller)
install(FILES ${_orvel_src}/orvelhmd_6dof/vslam_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/orvelhmd_6dof)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/bus_samples_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvelhmd/protocol)
install(FILES ${PROJECT_SOURCE_DIR}/grip_manager/controller_manager.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/GripManager)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/service_share.h
  ${PROJECT_SOURCE_DIR}/protocol/local_requests.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/GripManager/protocol)

# pkg-config files and CMake package configs. The prefix is taken at install time, so that
# `cmake --install --prefix P` writes P into the .pc files.
set(_orvel_gen ${PROJECT_BINARY_DIR}/install-gen)
foreach(library ${ORVEL_INSTALLED_LIBRARIES})
  set(PC_NAME ${library})
  if(library STREQUAL "orvelhmd")
    set(PC_DESCRIPTION "Headset device runtime library (C API)")
  else()
    set(PC_DESCRIPTION "Controller manager client library (C++ API)")
  endif()
  set(PC_PREFIX "@PC_INSTALL_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/orvel.pc.in ${_orvel_gen}/${library}.pc.in @ONLY)
  set(PC_FILE lib${library}.so.${ORVEL_VERSION})
  set(PC_SONAME lib${library}.so.${ORVEL_SOVERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/Config.cmake.in
                 ${_orvel_gen}/${library}Config.cmake @ONLY)
  write_basic_package_version_file(${_orvel_gen}/${library}ConfigVersion.cmake
    VERSION ${ORVEL_VERSION} COMPATIBILITY SameMajorVersion)
  # Written straight into the prefix: two installs to different prefixes never share a file.
  install(CODE "
    set(PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${library}.pc\")
    message(STATUS \"Installing: \${_pc}\")
    configure_file(\"${_orvel_gen}/${library}.pc.in\" \"\${_pc}\" @ONLY)")
  install(FILES ${_orvel_gen}/${library}Config.cmake ${_orvel_gen}/${library}ConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${library})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-orvel-headset.rules
  DESTINATION ${ORVEL_UDEV_RULES_DIR})

# The controller tracking service reads its LED coding table from "assets/hashs/" and its
# controller-region model from "assets/models/" below its working folder; a working folder is set
# up by copying share/lumoralinkhcsvc/assets into it.
install(FILES ${PROJECT_SOURCE_DIR}/tamo_vesk/assets/hashs/coding_table.bin
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lumoralinkhcsvc/assets/hashs)
install(FILES ${PROJECT_SOURCE_DIR}/tamo_vesk/assets/models/best_new_int8.onnx
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lumoralinkhcsvc/assets/models)
