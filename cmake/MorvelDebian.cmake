# Debian packages, made by `cpack -G DEB` in a build folder configured with -DMORVEL_DEBIAN=ON
# (scripts/deb-test shows the whole recipe): libmorvel0 (the library), libmorvel-dev (header,
# pkg-config file, CMake package, the libMorvel.so link) and morvel-play (the player and sample).
option(MORVEL_DEBIAN "Install Debian's package documents and configure cpack -G DEB" OFF)
if(NOT MORVEL_DEBIAN)
    return()
endif()
set(MORVEL_DEB_MAINTAINER "libMorvel authors <libmorvel@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(MORVEL_DEB_VERSION ${PROJECT_VERSION}-1)

# Each package carries the copyright file and the changelog in its documentation folder.
find_program(MORVEL_GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    COMMAND ${MORVEL_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(morvel_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(pair runtime:libmorvel0 development:libmorvel-dev player:morvel-play)
    string(REGEX REPLACE ":.*" "" component ${pair})
    string(REGEX REPLACE ".*:" "" package ${pair})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# A Debian binary finds its libraries in the system folders; a RUNPATH is for --prefix installs.
if(TARGET morvel-play)
    set_target_properties(morvel-play PROPERTIES INSTALL_RPATH "")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET morvel-play)
    list(APPEND CPACK_COMPONENTS_ALL player)
endif()
set(CPACK_PACKAGE_NAME libmorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON) # installs into the real prefix under DESTDIR: the .pc file names /usr
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MORVEL_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE libmorvel)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmorvel0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The "libvpx" decoder lives in libvpx7, which libavcodec59 loads; the library needs it by name.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libvpx7")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# symbols: each export with the version that brought it, for dpkg-shlibdeps of the hosts built
# against the package (a new export adds a line with the new version).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${CMAKE_CURRENT_LIST_DIR}/debian/symbols)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/drop_ldconfig_scripts.cmake)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "looping VP8 clip playback as BGRA pixels - library
libMorvel is a small shared library with a C interface that lets an
application show a looping VP8 clip, transparency included: it decodes the
clip on a thread of its own and writes the picture that belongs to a time as
BGRA pixels, at any size, into the host's buffer. FFmpeg demuxes, decodes
and converts.
.
This package contains the shared library libMorvel.so.0.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "looping VP8 clip playback as BGRA pixels - development files
libMorvel is a small shared library with a C interface that lets an
application show a looping VP8 clip, transparency included.
.
This package contains the header morvel.h, the libMorvel.so link, a
pkg-config file (morvel) and a CMake package (find_package(Morvel)).
It needs no FFmpeg development files.")

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME morvel-play)
set(CPACK_DEBIAN_PLAYER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_PLAYER_DEPENDS runtime)
# morvel-play links libMorvel.so.0 of the package built beside it, which dpkg-shlibdeps finds here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_COMPONENT_PLAYER_DESCRIPTION "sample player for libMorvel clips
morvel-play plays a VP8 clip through libMorvel the way a host does: headless
with a summary of frames, timing and CPU use, as PNG stills or a contact
sheet, or in a window. Without a clip it plays the bundled sample.")
# CPack puts any summary but its default before each component's description, whose first line
# is the synopsis here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
include(CPack)
