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
    # ...and every path in the compile and link lines, which CodeView and the PDB record too, is
    # relative, through two links in the build folder (cmake/windows-paths.sh): the same DLL and
    # PDB from any folder, over any path to the same dependencies, with warnings as errors or not.
    file(REAL_PATH ${MORVEL_WINDOWS_DEPS} morvel_deps_real)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/.morvel-src SYMBOLIC)
    file(CREATE_LINK ${morvel_deps_real} ${PROJECT_BINARY_DIR}/.morvel-deps SYMBOLIC)
    if(MORVEL_WERROR)
        set(morvel_werror ON)
    else()
        set(morvel_werror OFF)
    endif()
    set(morvel_paths ${PROJECT_SOURCE_DIR}/cmake/windows-paths.sh)
    set(morvel_paths_args ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${MORVEL_WINDOWS_DEPS}
        ${morvel_deps_real} ${morvel_werror})
    # The paths are on the command lines themselves, not in response files, for it to rewrite.
    foreach(lang C CXX)
        foreach(kind INCLUDES OBJECTS LIBRARIES)
            set(CMAKE_${lang}_USE_RESPONSE_FILE_FOR_${kind} OFF)
        endforeach()
    endforeach()
    set(CMAKE_C_COMPILER_LAUNCHER ${morvel_paths} compile ${morvel_paths_args})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${morvel_paths} compile ${morvel_paths_args})
    set(CMAKE_C_LINKER_LAUNCHER ${morvel_paths} link ${morvel_paths_args})
    set(CMAKE_CXX_LINKER_LAUNCHER ${morvel_paths} link ${morvel_paths_args})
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

# morvel_windows_dll(TARGET NAME DEF DESCRIPTION): NAME.dll (libMorvel, libMorvelDiagnosis) with
# the export table of DEF, a version resource saying DESCRIPTION, stripped beside its debug file
# NAME.dll.debug, with NAME.pdb (clang and lld) and an MSVC-style import library NAME.lib.
function(morvel_windows_dll target name def description)
    # NAME.dll, which LoadLibraryW(L"NAME.dll") and DllImport("NAME") find; the import library
    # keeps MinGW's name, NAME.dll.a, which -l without the "lib" finds.
    string(REGEX REPLACE "^lib" "" output_name ${name})
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${output_name}
                          ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    set(MORVEL_RC_NAME ${name})
    set(MORVEL_RC_DESCRIPTION "${description}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/morvel.rc.in ${PROJECT_BINARY_DIR}/${name}.rc @ONLY)
    target_sources(${target} PRIVATE ${def} ${PROJECT_BINARY_DIR}/${name}.rc)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set(dll $<TARGET_FILE:${target}>)
    set(pdb)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(pdb $<TARGET_FILE_DIR:${target}>/${name}.pdb)
        # NAME.pdb beside the DLL, whose debug directory names it by file name alone. The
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
        COMMAND ${MORVEL_DLLTOOL} -m ${MORVEL_DLLTOOL_MACHINE} -d ${def}
                -l $<TARGET_FILE_DIR:${target}>/${name}.lib
        COMMENT "Stripping ${name}.dll (debug file ${name}.dll.debug) and making ${name}.lib"
        VERBATIM)
    install(FILES $<TARGET_FILE:${target}>.debug $<TARGET_FILE_DIR:${target}>/${name}.lib
        ${pdb}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()
