# Applied to every target of the project; third-party headers arrive as system headers.
function(brennoway_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
        -Wimplicit-fallthrough -Wmissing-declarations -Werror)
endfunction()

# A project library: sources globbed from its folder, one public include root (the repository top).
function(brennoway_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PKG" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    brennoway_warnings(${name})
endfunction()
