# Warnings are errors only when BRENNOWAY_WERROR is on (the presets and scripts/test turn it on): a
# packager's newer or older compiler may warn about code that is sound, and must not fail the build.
option(BRENNOWAY_WERROR "Treat compiler warnings as errors" OFF)

# Applied to every target of the project; third-party headers arrive as system headers.
function(brennoway_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
        -Wimplicit-fallthrough -Wmissing-declarations)
    # GCC 12 inlines libstdc++'s "literal" + std::string at -O2/-O3 and then reports an overlap of
    # impossible size (-Wrestrict). GCC 13 fixed the checker, so only GCC 12 goes without it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(BRENNOWAY_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A project library: its sources listed by the caller, one public include root (the repository top).
function(brennoway_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    brennoway_warnings(${name})
endfunction()
