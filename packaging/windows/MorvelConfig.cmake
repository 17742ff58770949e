# CMake package of the libMorvel Windows zip: find_package(Morvel) with CMAKE_PREFIX_PATH (or
# Morvel_DIR) at the unpacked folder gives the imported targets Morvel::Morvel and
# Morvel::MorvelDiagnosis (libMorvelDiagnosis.dll), as on Linux. FFmpeg is inside each DLL, so a
# consumer needs nothing else.
get_filename_component(_morvel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET Morvel::Morvel)
    add_library(Morvel::Morvel SHARED IMPORTED)
    # MinGW links against libMorvel.dll.a; MSVC, clang-cl and lld-link against libMorvel.lib.
    if(MINGW)
        set(_morvel_implib "${_morvel_prefix}/lib/libMorvel.dll.a")
    else()
        set(_morvel_implib "${_morvel_prefix}/lib/libMorvel.lib")
    endif()
    set_target_properties(Morvel::Morvel PROPERTIES
        IMPORTED_LOCATION "${_morvel_prefix}/bin/libMorvel.dll"
        IMPORTED_IMPLIB "${_morvel_implib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_morvel_prefix}/include")
    unset(_morvel_implib)
endif()
if(NOT TARGET Morvel::MorvelDiagnosis)
    add_library(Morvel::MorvelDiagnosis SHARED IMPORTED)
    if(MINGW)
        set(_morvel_implib "${_morvel_prefix}/lib/libMorvelDiagnosis.dll.a")
    else()
        set(_morvel_implib "${_morvel_prefix}/lib/libMorvelDiagnosis.lib")
    endif()
    set_target_properties(Morvel::MorvelDiagnosis PROPERTIES
        IMPORTED_LOCATION "${_morvel_prefix}/bin/libMorvelDiagnosis.dll"
        IMPORTED_IMPLIB "${_morvel_implib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_morvel_prefix}/include")
    unset(_morvel_implib)
endif()
unset(_morvel_prefix)
