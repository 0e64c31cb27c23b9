# The folders of the project form layers: a file may include headers from its own folder and
# from the folders below it, never from one above. The build graph then reads as the design:
# base at the bottom, the core libraries on it, the window on top.
#
if(CMAKE_SCRIPT_MODE_FILE)
    cmake_minimum_required(VERSION 3.25)
endif()

# Which folders each folder's files may include besides their own.
set(QUORVANE_INCLUDE_RULES
    "base="
    "session=base"
    "tor=base"
    "media=session,base"
    "transfer=session,base"
    "ui=base"
    "app=ui,transfer,media,tor,session,base"
)
# Every folder an include could name; an include of any other path (Qt, the system) is free.
set(QUORVANE_PROJECT_FOLDERS base session tor media transfer ui app tests bench fuzz)

# Sets out_var to one line per upward include in files (absolute paths): empty when there is
# none.
function(quorvane_find_upward_includes folder allowed files root out_var)
    string(REPLACE "," ";" allowed "${allowed}")
    if(allowed)
        list(JOIN allowed "/, " below)
        set(below "${below}/ and its own folder")
    else()
        set(below "its own folder")
    endif()
    set(problems "")
    foreach(file IN LISTS files)
        file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_]+/")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" header "${line}")
            string(REGEX REPLACE "/.*" "" named "${header}")
            if(named STREQUAL folder OR named IN_LIST allowed OR NOT named IN_LIST QUORVANE_PROJECT_FOLDERS)
                continue()
            endif()
            file(RELATIVE_PATH shown "${root}" "${file}")
            string(APPEND problems "Include direction: ${shown} includes \"${header}\", but a file in ${folder}/ may include only ${below}\n")
        endforeach()
    endforeach()
    set(${out_var} "${problems}" PARENT_SCOPE)
endfunction()

# Build-time form: cmake -DFOLDER=... -DALLOWED=... -DFILE_LIST=... -DROOT=... -DSTAMP=... -P
# this file. Runs again whenever one of the checked files changes.
if(CMAKE_SCRIPT_MODE_FILE)
    file(STRINGS "${FILE_LIST}" files)
    quorvane_find_upward_includes("${FOLDER}" "${ALLOWED}" "${files}" "${ROOT}" problems)
    if(problems)
        message(FATAL_ERROR "${problems}")
    endif()
    file(TOUCH "${STAMP}")
    return()
endif()

# Adds the check to a library of ours: at configure time (a target built by default that breaks
# the rule fails the configuration) and before each build of it.
function(quorvane_add_include_check target)
    get_target_property(folder ${target} QUORVANE_FOLDER)
    set(allowed "")
    set(ruled FALSE)
    foreach(rule IN LISTS QUORVANE_INCLUDE_RULES)
        if(rule MATCHES "^${folder}=(.*)$")
            set(allowed "${CMAKE_MATCH_1}")
            set(ruled TRUE)
        endif()
    endforeach()
    if(NOT ruled)
        message(FATAL_ERROR "Library ${target}: no include rule for folder ${folder}/")
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\$<")
            get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
            list(APPEND files "${source}")
        endif()
    endforeach()
    # A header of the folder that no target lists is checked too.
    if(source_dir STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
        file(GLOB folder_files CONFIGURE_DEPENDS "${source_dir}/*.h" "${source_dir}/*.cpp")
        list(APPEND files ${folder_files})
    endif()
    list(REMOVE_DUPLICATES files)
    list(SORT files)

    get_target_property(optional ${target} EXCLUDE_FROM_ALL)
    if(NOT optional)
        quorvane_find_upward_includes("${folder}" "${allowed}" "${files}" "${PROJECT_SOURCE_DIR}" problems)
        if(problems)
            # Every library reports before the configuration stops.
            message(SEND_ERROR "${problems}")
        endif()
    endif()

    set(dir ${PROJECT_BINARY_DIR}/include_direction)
    list(JOIN files "\n" listed)
    file(CONFIGURE OUTPUT ${dir}/${target}.files CONTENT "${listed}\n" @ONLY)
    add_custom_command(OUTPUT ${dir}/${target}.stamp
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DALLOWED=${allowed} -DROOT=${PROJECT_SOURCE_DIR}
                -DFILE_LIST=${dir}/${target}.files -DSTAMP=${dir}/${target}.stamp
                -P ${PROJECT_SOURCE_DIR}/cmake/QuorvaneIncludeDirection.cmake
        DEPENDS ${files} ${dir}/${target}.files ${PROJECT_SOURCE_DIR}/cmake/QuorvaneIncludeDirection.cmake
        COMMENT "Checking the include direction of ${target}"
        VERBATIM)
    add_custom_target(${target}_include_direction DEPENDS ${dir}/${target}.stamp)
    add_dependencies(${target} ${target}_include_direction)
endfunction()
