# What Windows reads from a program's own file: its icon, its version (from
# the project's) and its manifest (packaging/windows/). Included by the top
# CMakeLists on Windows only.
enable_language(RC)

set(TAVRIN_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TAVRIN_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(TAVRIN_ICON "${PROJECT_SOURCE_DIR}/demo/favicon.ico")

# tavrin_windows_resources(TARGET DESCRIPTION): the program TARGET.exe gets
# the icon, a version resource that names it DESCRIPTION (what Task Manager
# shows), and the manifest.
function(tavrin_windows_resources target description)
    set(TAVRIN_EXE_NAME ${target})
    set(TAVRIN_EXE_DESCRIPTION "${description}")
    set(TAVRIN_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/tavrin.manifest.in ${TAVRIN_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    # windres tells no dependencies: the icon and the manifest are named here.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
                                OBJECT_DEPENDS "${TAVRIN_ICON};${TAVRIN_MANIFEST}")
endfunction()
