# One place for the language standard, the warnings and Qt's safety switches;
# every target of the project links kestrion_config.
option(KESTRION_WERROR "Treat compiler warnings as errors" OFF)
option(KESTRION_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KESTRION_FUZZ "Build the libFuzzer harnesses under fuzz/ (clang), with both sanitizers" OFF)

set(CMAKE_CXX_EXTENSIONS OFF)

add_library(kestrion_config INTERFACE)
target_compile_features(kestrion_config INTERFACE cxx_std_20)
target_compile_definitions(kestrion_config INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    # Qt 6.4 is the oldest Qt the launcher builds with: nothing deprecated up to it.
    QT_DISABLE_DEPRECATED_UP_TO=0x060400
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_KEYWORDS)
if(MSVC)
    target_compile_options(kestrion_config INTERFACE /W4 /utf-8 $<$<BOOL:${KESTRION_WERROR}>:/WX>)
else()
    target_compile_options(kestrion_config INTERFACE -Wall -Wextra -Wpedantic
        $<$<BOOL:${KESTRION_WERROR}>:-Werror>)
endif()
if(KESTRION_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KESTRION_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    # Coverage for everything the harnesses reach; only the harnesses link libFuzzer's main.
    target_compile_options(kestrion_config INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(kestrion_config INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
elseif(KESTRION_SANITIZE)
    target_compile_options(kestrion_config INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(kestrion_config INTERFACE -fsanitize=address,undefined)
endif()

# A target that must never link Qt Widgets fails to compile when it does.
function(kestrion_forbid_widgets target)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/no_widgets_check.cpp")
endfunction()

# A test or harness that builds a window links the window library; any other
# links only the base library and must stay free of Widgets.
function(kestrion_link_launcher_code target builds_window)
    if(builds_window)
        target_link_libraries(${target} PRIVATE kestrion_gui)
    else()
        target_link_libraries(${target} PRIVATE kestrion_base)
        kestrion_forbid_widgets(${target})
    endif()
endfunction()
