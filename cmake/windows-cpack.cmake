# Read by cpack for the Windows build (CPACK_PROJECT_CONFIG_FILE): its zip holds only
# the component "windows" (vni.exe, README.md and THIRD-PARTY-NOTICES.txt), at the top of
# the archive.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
