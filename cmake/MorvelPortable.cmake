# The portable Linux library (scripts/linux-portable-package): libMorvel.so.0 with FFmpeg and
# libvpx linked in from static, position-independent builds (MORVEL_PORTABLE_DEPS), and libstdc++
# and libgcc too, so that it needs nothing of the machine but glibc and loads beside any FFmpeg a
# host has. Included twice: before FFmpeg is looked up ("lookup"), and with the targets ("targets").
if(MORVEL_PORTABLE_STAGE STREQUAL "lookup")
    if(NOT EXISTS ${MORVEL_PORTABLE_DEPS}/lib/pkgconfig/libavformat.pc)
        message(FATAL_ERROR "MORVEL_PORTABLE_DEPS (${MORVEL_PORTABLE_DEPS}) holds no FFmpeg build: "
            "./scripts/linux-portable-package builds one")
    endif()
    # The static builds' .pc files before the machine's, which still serve SDL2, libpng and fuse3.
    set(MORVEL_MACHINE_PKG_CONFIG_PATH "$ENV{PKG_CONFIG_PATH}")
    set(ENV{PKG_CONFIG_PATH} "${MORVEL_PORTABLE_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
    return()
endif()

# FFmpeg's static libraries need what their .pc files name as private (libvpx, libm, pthreads).
set_property(TARGET PkgConfig::FFMPEG PROPERTY INTERFACE_LINK_LIBRARIES ${FFMPEG_STATIC_LDFLAGS})
# The FFmpeg inside is the library's own: its log callback writes to the log file, as the DLL's.
target_compile_definitions(morvel_objects PRIVATE MORVEL_FFMPEG_EMBEDDED)
target_compile_definitions(morvel_static INTERFACE MORVEL_FFMPEG_EMBEDDED)
target_compile_definitions(morvel_diagnosis_objects PRIVATE MORVEL_DIAGNOSIS_FFMPEG_EMBEDDED)
# Linked in ahead of libstdc++, whose std::random_device would otherwise take glibc 2.36's.
add_library(morvel_glibc_floor OBJECT src/platform/glibc_floor.c)
set_target_properties(morvel_glibc_floor PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
foreach(target Morvel MorvelDiagnosis)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:morvel_glibc_floor>)
    # The version scripts keep every name but the public ones local; --exclude-libs makes sure no
    # archive's symbol is exported whatever they say, and the C++ runtime comes inside.
    # FFmpeg's .pc files name libatomic, which --as-needed drops where nothing calls it.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL
                        -Wl,--as-needed -Wl,-z,relro,-z,now)
endforeach()
