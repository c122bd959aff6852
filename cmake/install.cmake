# What `cmake --install` lays down: the library with its soname, the stand-in
# platform library beside it, the public headers, a CMake package
# (find_package(vesk_filemanager CONFIG) gives vesk::filemanager) and a
# pkg-config file. The device build has no stand-in: the platform provides
# its libraries.
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_filemanager)
set(VESK_INSTALLED_TARGETS vesk_filemanager ${VESK_PLATFORM_STANDIN})

install(TARGETS ${VESK_INSTALLED_TARGETS} EXPORT vesk_filemanager_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vesk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
if(TARGET vesk-fm)
  install(TARGETS vesk-fm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vesk_filemanager_targets NAMESPACE vesk:: FILE vesk_filemanager-targets.cmake
        DESTINATION ${VESK_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vesk_filemanager-config.cmake.in
                              ${PROJECT_BINARY_DIR}/vesk_filemanager-config.cmake
                              INSTALL_DESTINATION ${VESK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vesk_filemanager-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vesk_filemanager-config.cmake
              ${PROJECT_BINARY_DIR}/vesk_filemanager-config-version.cmake
        DESTINATION ${VESK_CMAKE_PACKAGE_DIR})

# The stand-in is the library's own needed library, found beside it through
# its run path; only a static link names it.
if(VESK_PLATFORM_STANDIN)
  get_target_property(VESK_STANDIN_NAME ${VESK_PLATFORM_STANDIN} OUTPUT_NAME)
  if(NOT VESK_STANDIN_NAME)
    set(VESK_STANDIN_NAME ${VESK_PLATFORM_STANDIN})
  endif()
  set(VESK_PC_LIBS_PRIVATE "-l${VESK_STANDIN_NAME}")
endif()
file(RELATIVE_PATH VESK_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VESK_PC_PREFIX_FROM_PCDIR "${VESK_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vesk_filemanager.pc.in
               ${PROJECT_BINARY_DIR}/vesk_filemanager.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk_filemanager.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
