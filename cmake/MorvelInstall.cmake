# Install rules: the shared library and its diagnosis companion (with their SONAME links), their
# headers, a pkg-config file and a CMake package giving the imported targets Morvel::Morvel and
# Morvel::MorvelDiagnosis.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Morvel)

install(TARGETS Morvel MorvelDiagnosis EXPORT MorvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/morvel.h ${PROJECT_SOURCE_DIR}/include/morvel_diagnosis.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT MorvelTargets NAMESPACE Morvel:: DESTINATION ${MORVEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/MorvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/MorvelConfig.cmake
    INSTALL_DESTINATION ${MORVEL_CMAKE_DIR})
# 0.x releases keep their interface within a major number, like the SONAME.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MorvelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MorvelConfig.cmake ${PROJECT_BINARY_DIR}/MorvelConfigVersion.cmake
    DESTINATION ${MORVEL_CMAKE_DIR} COMPONENT development)

# The prefix is known only at install time (cmake --install --prefix), so the file is made in
# two steps: now everything but the prefix, which stays a placeholder, then the prefix.
set(MORVEL_PC_PREFIX "@MORVEL_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/morvel.pc.in ${PROJECT_BINARY_DIR}/morvel.pc.in.configured @ONLY)
install(CODE "
    set(MORVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/morvel.pc.in.configured\" \"${PROJECT_BINARY_DIR}/morvel.pc\" @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/morvel.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
