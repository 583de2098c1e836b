# Settings every Ostrel target shares: language level, warnings, strict Qt defines, sanitizers.
add_library(ostrel_common_config INTERFACE)
target_compile_features(ostrel_common_config INTERFACE cxx_std_20)
target_compile_options(ostrel_common_config INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(ostrel_common_config INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_FOREACH
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER
    OSTREL_VERSION="${PROJECT_VERSION}"
    OSTREL_BUILD_NUMBER="${OSTREL_BUILD_NUMBER}")

if(OSTREL_SANITIZE)
    target_compile_options(ostrel_common_config INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(ostrel_common_config INTERFACE -fsanitize=address,undefined)
endif()

# One static library per source folder: every .cpp/.h directly in the folder belongs to it.
# Usage: ostrel_add_folder_library(<target> [LIBS <libs...>])
function(ostrel_add_folder_library target)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
        "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    if(NOT sources)
        # A folder whose code has not arrived yet still yields a library others can link.
        set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
        file(WRITE "${placeholder}" "// no sources yet\n")
        set(sources "${placeholder}")
    endif()
    add_library(${target} STATIC ${sources})
    # AUTOMOC does not notice on its own that a globbed folder gained a header (its dependency
    # file only lists headers it already knew). When the folder's file list changes, drop the
    # autogen time stamp so moc runs again.
    set(source_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt")
    string(REPLACE ";" "\n" source_lines "${sources}")
    set(previous_lines "")
    if(EXISTS "${source_list}")
        file(READ "${source_list}" previous_lines)
    endif()
    if(NOT previous_lines STREQUAL "${source_lines}")
        file(WRITE "${source_list}" "${source_lines}")
        file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
    endif()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ostrel_common_config ${ARG_LIBS})
endfunction()

# A widget folder's library: the folder's sources (main.cpp excepted, it belongs to an executable)
# linked with every service library, every other widget library and Qt's widget modules. The
# library name is "ostrel_" + the folder path in lower case with "/" turned into "_"
# (Features/Live -> ostrel_features_live); OSTREL_UI_LIBRARIES lists them all.
function(ostrel_add_ui_library target)
    ostrel_add_folder_library(${target})
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT sources)
        set(sources "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
        file(WRITE "${sources}" "// no sources yet\n")
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${sources})
    # The widget libraries refer to each other in a cycle; a chain of references across several of
    # them (core -> modules -> live grid) needs the cycle repeated more than twice on the link line.
    set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
    set(others ${OSTREL_UI_LIBRARIES})
    list(REMOVE_ITEM others ${target})
    target_link_libraries(${target} PUBLIC
        ostrel_common ostrel_platform ostrel_config ostrel_data ostrel_shared ostrel_runtime ostrel_services
        ostrel_onvif ${others}
        Qt6::Widgets Qt6::Network Qt6::DBus Qt6::Concurrent Qt6::Svg
        Qt6::Multimedia Qt6::MultimediaWidgets)
endfunction()
