# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model)
# against the Qt and libcurl built for it by scripts/rebuild-toolchain.sh.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake \
#         -DKESTRION_MINGW_ROOT=/path/to/kestrion-mingw-toolchain
# Without KESTRION_MINGW_ROOT only the compilers are set up, as for building Qt and libcurl themselves.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRION_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${KESTRION_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRION_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${KESTRION_MINGW_TRIPLET}-windres)
set(CMAKE_AR     ${KESTRION_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRION_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries, headers and packages only from the mingw sysroot and the prebuilt
# trees; programs (moc, rcc, uic) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRION_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's .pc files describe Linux libraries; only the cross trees' count.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(ENV{PKG_CONFIG_PATH} "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRION_MINGW_ROOT)
if(KESTRION_MINGW_ROOT)
    foreach(tree qt6-mingw curl-mingw headers)
        if(EXISTS "${KESTRION_MINGW_ROOT}/${tree}")
            list(PREPEND CMAKE_FIND_ROOT_PATH "${KESTRION_MINGW_ROOT}/${tree}")
            list(APPEND CMAKE_PREFIX_PATH "${KESTRION_MINGW_ROOT}/${tree}")
        endif()
    endforeach()
    # The cross Qt runs the host's moc, rcc and uic of the same version.
    if(NOT DEFINED QT_HOST_PATH)
        set(QT_HOST_PATH /usr CACHE PATH "Host Qt prefix")
    endif()
    if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
        set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Host Qt CMake folder")
    endif()
    # Tests run under Wine with the Qt, libcurl and mingw runtime DLLs on the Windows PATH.
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${KESTRION_MINGW_ROOT}")
endif()
