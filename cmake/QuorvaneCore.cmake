# Core libraries hold protocol, crypto, Tor, media and transfer logic. They must stay
# testable without a display, so they may use Qt Core (and Gui) but never Qt Widgets.
set(QUORVANE_CORE_LIBRARIES "" CACHE INTERNAL "")
include(${CMAKE_CURRENT_LIST_DIR}/QuorvaneIncludeDirection.cmake)

# quorvane_core_library(name [FOLDER folder] sources...): the folder whose include rule the
# library follows is the one it is declared in unless FOLDER names another.
function(quorvane_core_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "")
    if(NOT arg_FOLDER)
        file(RELATIVE_PATH arg_FOLDER ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    add_library(${name} STATIC ${arg_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES QUORVANE_FOLDER ${arg_FOLDER})
    target_include_directories(${name} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/widget_guard)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    set(QUORVANE_CORE_LIBRARIES ${QUORVANE_CORE_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Runs at the end of configuration: a core library that links Qt Widgets, directly or
# through another target, is a configuration error; each one's includes are checked against
# the folder layers.
function(quorvane_check_core_libraries)
    foreach(lib IN LISTS QUORVANE_CORE_LIBRARIES)
        quorvane_add_include_check(${lib})
        set(pending ${lib})
        set(seen "")
        while(pending)
            list(POP_FRONT pending current)
            if(current IN_LIST seen)
                continue()
            endif()
            list(APPEND seen ${current})
            if(current STREQUAL "Qt6::Widgets" OR current STREQUAL "Qt::Widgets")
                message(FATAL_ERROR "Core library ${lib} links Qt Widgets")
            endif()
            if(TARGET ${current})
                get_target_property(imported ${current} IMPORTED)
                if(NOT imported)
                    get_target_property(deps ${current} LINK_LIBRARIES)
                    if(deps)
                        list(APPEND pending ${deps})
                    endif()
                endif()
            endif()
        endwhile()
    endforeach()
endfunction()
