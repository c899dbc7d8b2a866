# Install rules: the headers, the interface target and a package config so
# that users can write find_package(Velmane) and link velmane::velmane.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES include/Velmane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/velmane_impl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS velmane EXPORT VelmaneTargets)
install(EXPORT VelmaneTargets NAMESPACE velmane::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmane)
install(FILES cmake/FindVelmaneOpenCV.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmane)
# The licence travels with every installed copy.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The config leaves its folder on CMAKE_MODULE_PATH, so that a program can
# find further OpenCV modules it uses itself (imgcodecs to read files) with
# find_package(VelmaneOpenCV COMPONENTS ...), also where OpenCV ships no
# CMake config. Velmane_LICENSE names the licence (an SPDX identifier) and
# Velmane_LICENSE_FILE is its installed text.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
find_dependency(VelmaneOpenCV COMPONENTS core)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/VelmaneTargets.cmake")
set(Velmane_LICENSE "Apache-2.0")
set_and_check(Velmane_LICENSE_FILE "@PACKAGE_CMAKE_INSTALL_DOCDIR@/LICENSE")
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmane
  PATH_VARS CMAKE_INSTALL_DOCDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VelmaneConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmane)
