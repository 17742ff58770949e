# Windows builds (MinGW-w64): Morvel.dll exporting exactly the public interface, with the MinGW
# runtime linked in, and every program of the build in one folder with the DLLs it loads.

# Windows looks for a program's DLLs in the program's own folder first; a host ships them so too.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

if(MINGW)
    # libgcc, libstdc++ and winpthreads go into each binary: beside Morvel.dll a host ships only
    # FFmpeg's DLLs, and no second copy of a runtime that it may have in another version.
    add_link_options(-static)
endif()

# FFmpeg's DLLs, beside the programs here and in an installed bin/.
pkg_get_variable(MORVEL_FFMPEG_PREFIX libavutil prefix)
file(GLOB MORVEL_FFMPEG_DLLS ${MORVEL_FFMPEG_PREFIX}/bin/*.dll)
if(NOT MORVEL_FFMPEG_DLLS)
    message(FATAL_ERROR "no FFmpeg DLLs in ${MORVEL_FFMPEG_PREFIX}/bin")
endif()
file(COPY ${MORVEL_FFMPEG_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${MORVEL_FFMPEG_DLLS} DESTINATION bin COMPONENT runtime)

# morvel_windows_dll(TARGET): the names a host looks for and the export table of src/morvel.def.
function(morvel_windows_dll target)
    # DllImport("Morvel") and LoadLibrary("Morvel") look for Morvel.dll, without a "lib" prefix;
    # the import library keeps MinGW's name, libMorvel.dll.a, which -lMorvel finds.
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/morvel.def)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
