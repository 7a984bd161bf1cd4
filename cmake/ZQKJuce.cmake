# JUCE configuration shared by every target that compiles JUCE modules.
set(ZQK_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_INCLUDE_PNGLIB_CODE=0
    JUCE_INCLUDE_JPEGLIB_CODE=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# JUCE's web streams need libcurl for https on Linux. The shared library and the
# Sum (which runs the update check) have it; the Duva never fetches and does not.
find_package(CURL REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZQK_SYSLIBS REQUIRED IMPORTED_TARGET zlib libpng libjpeg)

set(ZQK_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# One static library of JUCE modules (with VST3 and LV2 hosting) for the tests,
# tools and benchmarks, so each module is compiled once per configuration.
# The plug-ins compile their own copy, because the plug-in wrapper needs the
# modules built with that plug-in's own definitions.
add_library(zqk_juce STATIC)
target_link_libraries(zqk_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_dsp
        juce::juce_gui_extra
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::ZQK_SYSLIBS
        CURL::libcurl
        Threads::Threads
        ${CMAKE_DL_LIBS})
target_compile_definitions(zqk_juce
    PUBLIC
        ${ZQK_JUCE_DEFINITIONS}
        JUCE_USE_CURL=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=1
        JUCE_STANDALONE_APPLICATION=1
    INTERFACE
        $<TARGET_PROPERTY:zqk_juce,COMPILE_DEFINITIONS>)
target_include_directories(zqk_juce INTERFACE $<TARGET_PROPERTY:zqk_juce,INCLUDE_DIRECTORIES>)
set_target_properties(zqk_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(zqk_juce PRIVATE -w)

# Applies the project's JUCE settings to a plug-in target that compiles its own modules.
# zqk_configure_plugin(<target> [CURL]): CURL builds JUCE's web streams on libcurl.
function(zqk_configure_plugin target)
    cmake_parse_arguments(P "CURL" "" "" ${ARGN})
    target_compile_definitions(${target} PUBLIC ${ZQK_JUCE_DEFINITIONS})
    if(P_CURL)
        target_compile_definitions(${target} PUBLIC JUCE_USE_CURL=1)
        target_link_libraries(${target} PRIVATE CURL::libcurl)
    else()
        target_compile_definitions(${target} PUBLIC JUCE_USE_CURL=0)
    endif()
    target_link_libraries(${target} PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_gui_basics
        PkgConfig::ZQK_SYSLIBS
        PUBLIC
        juce::juce_recommended_config_flags)
    target_compile_options(${target} PRIVATE ${ZQK_WARNINGS})
endfunction()
