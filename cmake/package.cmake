# The installed library for other programs: libtarvel.so and libtarvel.a, the one public header
# include/tarvel/tarvel.h, a CMake package (`find_package(tarvel)` gives tarvel::tarvel, the
# shared library, also as tarvel::core; `find_package(tarvel COMPONENTS static)` also
# tarvel::tarvel_static) and pkg-config files (tarvel.pc for the shared library, tarvel-static.pc
# for the static one). The internal headers, the command line (driver/), the benchmarks and the
# tests are not part of it.
include(CMakePackageConfigHelpers)

set(TARVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvel)
set(TARVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The archive is an export set of its own, which the package loads only for a caller that asks
# for it: its link needs OpenMP and the image libraries' development files, the shared library's
# none.
install(TARGETS tarvel_shared EXPORT tarvelTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tarvel_core EXPORT tarvelStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvel/tarvel.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvel)

install(EXPORT tarvelTargets NAMESPACE tarvel:: DESTINATION ${TARVEL_CMAKE_DIR})
install(EXPORT tarvelStaticTargets NAMESPACE tarvel:: DESTINATION ${TARVEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tarvelConfig.cmake INSTALL_DESTINATION ${TARVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvelConfig.cmake ${PROJECT_BINARY_DIR}/tarvelConfigVersion.cmake
        DESTINATION ${TARVEL_CMAKE_DIR})

# The prefix is found from the file's own place, so the package works under whatever prefix
# `cmake --install --prefix` chose.
file(RELATIVE_PATH TARVEL_PC_TO_PREFIX /${TARVEL_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" TARVEL_PC_TO_PREFIX "${TARVEL_PC_TO_PREFIX}")
list(JOIN OpenMP_CXX_FLAGS " " TARVEL_PC_OPENMP)
foreach(module IN ITEMS tarvel tarvel-static)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${TARVEL_PKGCONFIG_DIR})
endforeach()
