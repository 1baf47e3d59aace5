# Writes found-files.txt in the build folder: every file and folder outside the
# source and build trees that the imported targets of this configuration name
# (libraries, include folders). scripts/check-packages checks, together with
# the paths CMakeCache.txt holds, that each belongs to a Debian package that
# scripts/setup installs.
#
# An imported target is visible only in the folder that found it, so each
# folder that declares targets of ours records its own at its end
# (orvelle_record_found_files, called by the helpers of OrvelleTargets.cmake),
# and the top folder writes the file at its end, after every other folder.

set(_orvelle_found_props
    INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES
    IMPORTED_LOCATION IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION_RELEASE
    IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_RELWITHDEBINFO)

function(_orvelle_found_files_of_directory)
  get_property(_targets DIRECTORY PROPERTY IMPORTED_TARGETS)
  set(_lines "")
  foreach(_target IN LISTS _targets)
    foreach(_prop IN LISTS _orvelle_found_props)
      get_target_property(_values ${_target} ${_prop})
      if(NOT _values)
        continue()
      endif()
      foreach(_value IN LISTS _values)
        # Only plain absolute paths: names of other targets, -l flags and
        # generator expressions are followed through their own targets.
        if(_value MATCHES "^/" AND NOT _value MATCHES "\\$<"
           AND NOT _value MATCHES "^${PROJECT_SOURCE_DIR}/"
           AND NOT _value MATCHES "^${PROJECT_BINARY_DIR}/")
          string(APPEND _lines "${_target}\t${_value}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY ORVELLE_FOUND_FILES "${_lines}")
endfunction()

# Records the imported targets of the calling folder when it ends (once).
function(orvelle_record_found_files)
  get_property(_done DIRECTORY PROPERTY ORVELLE_FOUND_FILES_DEFERRED)
  if(NOT _done AND NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
    set_property(DIRECTORY PROPERTY ORVELLE_FOUND_FILES_DEFERRED ON)
    cmake_language(DEFER CALL _orvelle_found_files_of_directory)
  endif()
endfunction()

# Called last in the top folder: adds its own imported targets and writes the file.
function(orvelle_write_found_files)
  _orvelle_found_files_of_directory()
  get_property(_lines GLOBAL PROPERTY ORVELLE_FOUND_FILES)
  file(WRITE ${PROJECT_BINARY_DIR}/found-files.txt "${_lines}")
endfunction()
