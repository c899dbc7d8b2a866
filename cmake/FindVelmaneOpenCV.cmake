# Locates OpenCV for Velmane.
#
# Prefers OpenCV's own CMake config. Debian's per-module packages
# (libopencv-core-dev, libopencv-imgproc-dev, ...) ship none, so where no
# config is found this module looks for the headers and each requested module
# library itself and wraps them in imported targets opencv_<module>.
#
# Input:  VelmaneOpenCV_FIND_COMPONENTS (core imgproc imgcodecs highgui ...)
# Output: VelmaneOpenCV_FOUND, VelmaneOpenCV_LIBS (targets to link)

find_package(OpenCV CONFIG QUIET COMPONENTS ${VelmaneOpenCV_FIND_COMPONENTS})
if(OpenCV_FOUND)
  set(VelmaneOpenCV_LIBS ${OpenCV_LIBS})
  set(VelmaneOpenCV_FOUND TRUE)
  return()
endif()

find_path(VelmaneOpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(VelmaneOpenCV_LIBS "")
set(_velmane_missing "")
foreach(_module IN LISTS VelmaneOpenCV_FIND_COMPONENTS)
  find_library(VelmaneOpenCV_${_module}_LIBRARY NAMES opencv_${_module})
  if(VelmaneOpenCV_${_module}_LIBRARY AND VelmaneOpenCV_INCLUDE_DIR)
    if(NOT TARGET opencv_${_module})
      add_library(opencv_${_module} UNKNOWN IMPORTED)
      set_target_properties(opencv_${_module} PROPERTIES
        IMPORTED_LOCATION "${VelmaneOpenCV_${_module}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${VelmaneOpenCV_INCLUDE_DIR}")
    endif()
    list(APPEND VelmaneOpenCV_LIBS opencv_${_module})
  else()
    list(APPEND _velmane_missing ${_module})
  endif()
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(VelmaneOpenCV
  REQUIRED_VARS VelmaneOpenCV_INCLUDE_DIR VelmaneOpenCV_LIBS
  REASON_FAILURE_MESSAGE "missing OpenCV modules: ${_velmane_missing} (Debian: libopencv-<module>-dev)")
if(_velmane_missing)
  set(VelmaneOpenCV_FOUND FALSE)
endif()
