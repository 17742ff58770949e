# Windows builds (MinGW-w64): one self-contained libMorvel.dll. FFmpeg and libvpx are linked in
# from static libraries, with the MinGW runtime, so the DLL needs only Windows' own DLLs and loads
# from any folder; it exports exactly the public interface, carries a version resource, and ships
# stripped beside its debug file. An MSVC-style import library, libMorvel.lib, comes with it.
enable_language(RC)
include(GNUInstallDirs)

# Every program of the build in one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

if(MINGW)
    # libgcc, libstdc++ and winpthreads go into each binary: a host ships libMorvel.dll alone, and
    # meets no second copy of a runtime that it may have in another version.
    add_link_options(-static)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # CodeView for the PDB that Windows debuggers read, DWARF for gdb (the DLL's debug file).
    add_compile_options("$<$<CONFIG:RelWithDebInfo,Debug>:-gcodeview;-gdwarf-4>")
    # The same sources give the same DLL from any build folder: the compiler's folder is "."
    # in what it writes, and so in the command line that CodeView records.
    add_compile_options(-ffile-compilation-dir=.)
else()
    add_compile_options(-ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()

# FFmpeg's static libraries need what their .pc files name as private (libvpx, bcrypt, ...).
set_property(TARGET PkgConfig::FFMPEG PROPERTY INTERFACE_LINK_LIBRARIES ${FFMPEG_STATIC_LDFLAGS})

find_program(MORVEL_DLLTOOL NAMES llvm-dlltool ${MORVEL_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(MORVEL_OBJCOPY NAMES ${MORVEL_MINGW_TRIPLET}-objcopy REQUIRED)
find_program(MORVEL_STRIP NAMES ${MORVEL_MINGW_TRIPLET}-strip REQUIRED)
# The machine of the import library: on x86, dlltool also gives each cdecl name the leading
# underscore that MSVC-style objects call it by, while the DLL exports it undecorated.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(MORVEL_DLLTOOL_MACHINE i386)
else()
    set(MORVEL_DLLTOOL_MACHINE i386:x86-64)
endif()

# morvel_windows_dll(TARGET): the export table of src/morvel.def, the version resource, the
# stripped DLL with its debug file, and libMorvel.lib.
function(morvel_windows_dll target)
    # libMorvel.dll, which LoadLibraryW(L"libMorvel.dll") and DllImport("libMorvel") find; the
    # import library keeps MinGW's name, libMorvel.dll.a, which -lMorvel finds.
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME Morvel)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/morvel.rc.in ${PROJECT_BINARY_DIR}/morvel.rc @ONLY)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/morvel.def ${PROJECT_BINARY_DIR}/morvel.rc)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set(dll $<TARGET_FILE:${target}>)
    set(pdb)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(pdb $<TARGET_FILE_DIR:${target}>/libMorvel.pdb)
        # libMorvel.pdb beside the DLL, whose debug directory names it by file name alone. The
        # PDB's GUID is a hash of its contents, and the DLL carries no time stamp: a build is
        # the same DLL byte for byte wherever it was made.
        # The link's relative paths (objects, the PDB) are recorded as under /libMorvel-build.
        target_link_options(${target} PRIVATE -Wl,--pdb= "-Wl,--Xlink=-pdbaltpath:%_PDB%"
                            -Wl,--Xlink=-pdbsourcepath:/libMorvel-build -Wl,--no-insert-timestamp)
    endif()
    # binutils stamp what they write with the time unless SOURCE_DATE_EPOCH says otherwise: 0,
    # no time stamp, as the link wrote it.
    set(binutils ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${binutils} ${MORVEL_OBJCOPY} --only-keep-debug ${dll} ${dll}.debug
        COMMAND ${binutils} ${MORVEL_STRIP} --strip-debug --strip-unneeded ${dll}
        COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${target}>
                ${binutils} ${MORVEL_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug ${dll}
        COMMAND ${MORVEL_DLLTOOL} -m ${MORVEL_DLLTOOL_MACHINE} -d ${PROJECT_SOURCE_DIR}/src/morvel.def
                -l $<TARGET_FILE_DIR:${target}>/libMorvel.lib
        COMMENT "Stripping libMorvel.dll (debug file libMorvel.dll.debug) and making libMorvel.lib"
        VERBATIM)
    install(FILES $<TARGET_FILE:${target}>.debug $<TARGET_FILE_DIR:${target}>/libMorvel.lib
        ${pdb}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()
