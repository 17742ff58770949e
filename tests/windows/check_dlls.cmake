# Checks what a host ships: libMorvel.dll and its companion libMorvelDiagnosis.dll, built for the
# processor asked for (FORMAT, as objdump names it). Each exports exactly its public functions
# and variables, by their plain names (on x86 too: cdecl, with neither the leading underscore nor
# stdcall's @N), needs nothing but DLLs that every Windows has (no FFmpeg or MinGW runtime DLL),
# carries a version resource, and is stripped, with its debugging information in NAME.dll.debug,
# which its debuglink names.
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL_DIR=<folder of libMorvel.dll> -DFORMAT=pei-x86-64
#         -P check_dlls.cmake
cmake_minimum_required(VERSION 3.16)
set(libMorvel_exports
    create_context query_info free_context start_decode stop_decode fill_pixel_buffer_at_time
    seek_to_position set_hd_file_log set_filename start_time_measure stop_time_measure
    hd_file_log g_filename)
set(libMorvelDiagnosis_exports
    morvel_diagnosis_reason morvel_diagnosis_start_time morvel_diagnosis_size_refused)
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll bcrypt.dll user32.dll ole32.dll)
set(shipped_dlls libMorvel.dll libMorvelDiagnosis.dll)

set(failures "")
function(dump dll out)
    execute_process(COMMAND ${OBJDUMP} -p ${DLL_DIR}/${dll} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} -p ${DLL_DIR}/${dll} failed")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# check_dll(LIB): LIB.dll's exports (the list LIB_exports), its version resource, debuglink
# and debug file.
function(check_dll lib)
    # Exports: the names of the [Ordinal/Name Pointer] table, which ends at the first empty line.
    dump(${lib}.dll text)
    if(NOT text MATCHES "file format ${FORMAT}\n")
        string(REGEX MATCH "file format [^\n]*" found "${text}")
        string(APPEND failures "${lib}.dll is not ${FORMAT} (${found})\n")
    endif()
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(exports "")
    set(in_table FALSE)
    foreach(line IN LISTS lines)
        # binutils 2.40 lists "[   1] name"; 2.44 heads the table with "Ordinal Hint Name" and lists
        # "[   1] +base[   1]  0000 name".
        if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
            set(in_table TRUE)
        elseif(in_table AND line MATCHES "^[ \t]*Ordinal[ \t]+Hint[ \t]+Name$")
        elseif(in_table AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (\\+base\\[ *[0-9]+\\] +[0-9a-f]+ )?(.+)$")
            list(APPEND exports "${CMAKE_MATCH_2}")
        elseif(in_table)
            break()
        endif()
    endforeach()
    foreach(name IN LISTS ${lib}_exports)
        if(NOT name IN_LIST exports)
            string(APPEND failures "missing export of ${lib}.dll: ${name}\n")
        endif()
    endforeach()
    foreach(name IN LISTS exports)
        if(name MATCHES "^_?([a-z_]+)@[0-9]+$|^_([a-z_]+)$" AND
           ("${CMAKE_MATCH_1}${CMAKE_MATCH_2}" IN_LIST ${lib}_exports))
            string(APPEND failures "decorated export of ${lib}.dll: ${name} (a host asks for the plain name)\n")
        elseif(NOT name IN_LIST ${lib}_exports)
            string(APPEND failures "extra export of ${lib}.dll: ${name}\n")
        endif()
    endforeach()
    list(LENGTH ${lib}_exports count)
    # Every address the table holds, named or not (lld leaves the slot of ordinal 0 empty).
    string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\] +[0-9a-fA-F]+ (Export|Forwarder) RVA" addresses "${text}")
    list(LENGTH addresses address_entries)
    if(NOT address_entries EQUAL count)
        string(APPEND failures "${lib}.dll: export address table has ${address_entries} entries, not ${count}\n")
    endif()

    # Sections: the version resource and the debuglink in the DLL, no debugging information; the
    # debugging information in the debug file.
    execute_process(COMMAND ${OBJDUMP} -h ${DLL_DIR}/${lib}.dll OUTPUT_VARIABLE sections)
    if(NOT sections MATCHES "\\.rsrc")
        string(APPEND failures "${lib}.dll has no resource section (version resource)\n")
    endif()
    if(NOT sections MATCHES "\\.gnu_debuglink")
        string(APPEND failures "${lib}.dll names no debug file\n")
    endif()
    if(sections MATCHES "\\.debug_")
        string(APPEND failures "${lib}.dll is not stripped\n")
    endif()
    if(NOT EXISTS ${DLL_DIR}/${lib}.dll.debug)
        string(APPEND failures "no ${lib}.dll.debug\n")
    else()
        execute_process(COMMAND ${OBJDUMP} -h ${DLL_DIR}/${lib}.dll.debug OUTPUT_VARIABLE debug_sections)
        if(NOT debug_sections MATCHES "\\.debug_info")
            string(APPEND failures "${lib}.dll.debug holds no debugging information\n")
        endif()
    endif()
    set(failures "${failures}" PARENT_SCOPE)
    set(${lib}_found "${exports}" PARENT_SCOPE)
endfunction()
foreach(dll IN LISTS shipped_dlls)
    get_filename_component(name ${dll} NAME_WE)
    check_dll(${name})
endforeach()

# Imports: the shipped set is closed over everything it loads.
string(TOLOWER "${shipped_dlls}" shipped_lower)
foreach(dll IN LISTS shipped_dlls)
    dump(${dll} text)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${text}")
    foreach(import IN LISTS imports)
        string(SUBSTRING "${import}" 10 -1 name)
        string(STRIP "${name}" name)
        string(TOLOWER "${name}" name_lower)
        if(NOT name_lower IN_LIST system_dlls AND NOT name_lower IN_LIST shipped_lower)
            string(APPEND failures "${dll} needs ${name}, which is neither shipped nor part of Windows\n")
        endif()
    endforeach()
endforeach()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "libMorvel.dll exports: ${libMorvel_found}")
message(STATUS "libMorvelDiagnosis.dll exports: ${libMorvelDiagnosis_found}")
