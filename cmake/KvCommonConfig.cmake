# One interface target that every target of the project links.
add_library(kv_common_cfg INTERFACE)
target_compile_definitions(kv_common_cfg INTERFACE
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_USE_QSTRINGBUILDER
    QT_DISABLE_DEPRECATED_BEFORE=0x050F00)
target_compile_options(kv_common_cfg INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align)
target_include_directories(kv_common_cfg INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
# Debug information names the build folder ".": Ninja compiles everything
# there, and the sources are named relative to it (the compiler cache's base
# directory), so objects do not depend on where the checkout lies.
target_compile_options(kv_common_cfg INTERFACE -fdebug-prefix-map=${PROJECT_BINARY_DIR}=.)

set(KV_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address;undefined")
if(KV_SANITIZE)
    string(REPLACE ";" "," _kv_san "${KV_SANITIZE}")
    target_compile_options(kv_common_cfg INTERFACE -fsanitize=${_kv_san} -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
    target_link_options(kv_common_cfg INTERFACE -fsanitize=${_kv_san})
endif()

# Link feature NO_AS_NEEDED: the shared library stays on the link even where
# nothing before it on the line calls it (the toolchain links --as-needed), so
# that static libraries later on the line can still call it:
#   target_link_libraries(x PUBLIC "$<LINK_LIBRARY:NO_AS_NEEDED,lib>")
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED_SUPPORTED TRUE)
