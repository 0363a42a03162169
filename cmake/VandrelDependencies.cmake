# Armadillo, the BLAS and LAPACK beneath it, and ensmallen. Each one that is
# missing stops the configuration with a message that says how to get it.
#
# VANDREL_BLAS chooses what lies beneath Armadillo:
#   system            Armadillo's runtime library over the system's BLAS and
#                     LAPACK (Debian/Ubuntu or conda-forge packages, ...)
#   scipy-openblas32  Armadillo header-only over the OpenBLAS of the Python
#                     package scipy-openblas32: the self-contained wheel, whose
#                     only bundled library is that OpenBLAS
#   auto              system where Armadillo, BLAS and LAPACK are all found,
#                     scipy-openblas32 otherwise (the default of a build from
#                     the source distribution, which needs no system package)
# Either way this defines the targets Armadillo::Armadillo and ensmallen::ensmallen.
#
# Headers that are not found on the system come from third_party/ (Armadillo
# and ensmallen at pinned versions, see third_party/README.md);
# VANDREL_BUNDLED_HEADERS=ON takes them from there without searching.

set(VANDREL_BLAS "system" CACHE STRING
    "BLAS and LAPACK beneath Armadillo: system, scipy-openblas32 or auto")
set_property(CACHE VANDREL_BLAS PROPERTY STRINGS system scipy-openblas32 auto)
option(VANDREL_BUNDLED_HEADERS
       "Armadillo's and ensmallen's headers from third_party/ rather than the system's" OFF)
# scipy-openblas32 only: copy its library into the installed package beside the
# module (a build from source, whose build environment is gone after the build);
# the wheel script leaves it to auditwheel instead.
option(VANDREL_INSTALL_OPENBLAS "Install the OpenBLAS of scipy-openblas32 beside the module" OFF)

set(_vandrel_bundled_armadillo "${CMAKE_CURRENT_LIST_DIR}/../third_party/armadillo/include")
set(_vandrel_bundled_ensmallen "${CMAKE_CURRENT_LIST_DIR}/../third_party/ensmallen/include")
get_filename_component(_vandrel_bundled_armadillo "${_vandrel_bundled_armadillo}" ABSOLUTE)
get_filename_component(_vandrel_bundled_ensmallen "${_vandrel_bundled_ensmallen}" ABSOLUTE)

# auto: the system's stack where it is complete, otherwise the self-contained
# one (bundled headers over scipy-openblas32), whose versions are the tested ones.
set(_vandrel_blas_route "${VANDREL_BLAS}")
if(VANDREL_BLAS STREQUAL "auto")
  set(_vandrel_blas_route scipy-openblas32)
  if(NOT VANDREL_BUNDLED_HEADERS)
    find_package(Armadillo 10 QUIET)
    find_package(BLAS QUIET)
    find_package(LAPACK QUIET)
    if(ARMADILLO_FOUND AND BLAS_FOUND AND LAPACK_FOUND)
      set(_vandrel_blas_route system)
    endif()
  endif()
  message(STATUS "Vandrel: BLAS and LAPACK beneath Armadillo: ${_vandrel_blas_route}")
endif()
# Bundled headers: asked for, or the auto route's fallback unless the builder
# named a header directory of their own.
if(VANDREL_BUNDLED_HEADERS OR
   (VANDREL_BLAS STREQUAL "auto" AND _vandrel_blas_route STREQUAL "scipy-openblas32"
    AND NOT ARMADILLO_INCLUDE_DIR))
  set(ARMADILLO_INCLUDE_DIR "${_vandrel_bundled_armadillo}" CACHE PATH
      "Directory holding Armadillo's header <armadillo>" FORCE)
endif()
if(VANDREL_BUNDLED_HEADERS OR
   (VANDREL_BLAS STREQUAL "auto" AND _vandrel_blas_route STREQUAL "scipy-openblas32"
    AND NOT ENSMALLEN_INCLUDE_DIR))
  set(ENSMALLEN_INCLUDE_DIR "${_vandrel_bundled_ensmallen}" CACHE PATH
      "Directory holding ensmallen.hpp" FORCE)
endif()
if(ENSMALLEN_INCLUDE_DIR)
  # A named header tree wins over an installed package's CMake files.
  set(CMAKE_DISABLE_FIND_PACKAGE_ensmallen ON)
endif()

set(_vandrel_prebuilt_hint
    "A prebuilt Vandrel wheel needs none of this: it bundles its compiled dependencies.")
set(_vandrel_prefix_hint
    "installed somewhere unusual: -DCMAKE_PREFIX_PATH=<prefix>")
set(_vandrel_define_hint
    "(with pip install or make wheel, give such -D options in the environment: CMAKE_ARGS=\"-D...\")")

# Stops with: what is missing, then one line per way of getting it.
function(vandrel_missing what)
  list(JOIN ARGN "\n  " ways)
  message(FATAL_ERROR "Vandrel needs ${what}, not found here. To get it:\n  ${ways}\n"
                      "${_vandrel_define_hint}\n${_vandrel_prebuilt_hint}")
endfunction()

if(_vandrel_blas_route STREQUAL "system")
  find_package(Armadillo 10 QUIET)
  if(NOT ARMADILLO_FOUND)
    vandrel_missing("Armadillo (C++ linear algebra, version 10 or later, with its runtime library)"
      "Debian/Ubuntu:  sudo apt-get install libarmadillo-dev"
      "conda-forge:    conda install -c conda-forge armadillo"
      "Fedora:         sudo dnf install armadillo-devel"
      "or build with -DVANDREL_BLAS=scipy-openblas32, which needs Armadillo's headers only (see the README)"
      "${_vandrel_prefix_hint}")
  endif()
  find_package(BLAS QUIET)
  find_package(LAPACK QUIET)
  if(NOT BLAS_FOUND OR NOT LAPACK_FOUND)
    vandrel_missing("BLAS and LAPACK (OpenBLAS recommended)"
      "Debian/Ubuntu:  sudo apt-get install libopenblas-dev liblapack-dev"
      "conda-forge:    conda install -c conda-forge openblas"
      "or build with -DVANDREL_BLAS=scipy-openblas32, which takes OpenBLAS from pip (see the README)"
      "${_vandrel_prefix_hint}")
  endif()
  if(NOT TARGET Armadillo::Armadillo)
    add_library(Armadillo::Armadillo INTERFACE IMPORTED)
    set_target_properties(Armadillo::Armadillo PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ARMADILLO_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "${ARMADILLO_LIBRARIES};${LAPACK_LIBRARIES};${BLAS_LIBRARIES}")
  endif()
elseif(_vandrel_blas_route STREQUAL "scipy-openblas32")
  find_path(ARMADILLO_INCLUDE_DIR armadillo DOC "Directory holding Armadillo's header <armadillo>")
  if(NOT ARMADILLO_INCLUDE_DIR AND EXISTS "${_vandrel_bundled_armadillo}/armadillo")
    set(ARMADILLO_INCLUDE_DIR "${_vandrel_bundled_armadillo}" CACHE PATH
        "Directory holding Armadillo's header <armadillo>" FORCE)
  endif()
  message(STATUS "Vandrel: Armadillo's headers from ${ARMADILLO_INCLUDE_DIR}")
  set(_arma_version_header "${ARMADILLO_INCLUDE_DIR}/armadillo_bits/arma_version.hpp")
  if(NOT ARMADILLO_INCLUDE_DIR OR NOT EXISTS "${_arma_version_header}")
    vandrel_missing("Armadillo's headers (version 10 or later; its runtime library is not used)"
      "Debian/Ubuntu:  sudo apt-get install libarmadillo-dev"
      "conda-forge:    conda install -c conda-forge armadillo"
      "any platform:   unpack Armadillo's source release and pass -DARMADILLO_INCLUDE_DIR=<release>/include"
      "${_vandrel_prefix_hint}")
  endif()
  file(STRINGS "${_arma_version_header}" _arma_major REGEX "#define ARMA_VERSION_MAJOR ")
  string(REGEX REPLACE ".*ARMA_VERSION_MAJOR +([0-9]+).*" "\\1" _arma_major "${_arma_major}")
  if(_arma_major LESS 10)
    message(FATAL_ERROR "Vandrel needs Armadillo 10 or later; ${ARMADILLO_INCLUDE_DIR} holds "
                        "version ${_arma_major}.")
  endif()

  if(NOT Python_EXECUTABLE)
    find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
  endif()
  # The library's directory and name, and the licence texts of what it holds.
  set(_openblas_query [=[
import importlib.metadata as m, scipy_openblas32 as o
d = m.distribution("scipy-openblas32")
print(o.get_lib_dir()); print(o.get_library())
print(next(d.locate_file(f) for f in d.files if f.name.startswith("LICENSE")))
]=])
  execute_process(COMMAND "${Python_EXECUTABLE}" -c "${_openblas_query}"
    OUTPUT_VARIABLE _openblas_info OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _openblas_status ERROR_QUIET)
  if(NOT _openblas_status EQUAL 0)
    vandrel_missing("the Python package scipy-openblas32 in the build's Python (${Python_EXECUTABLE})"
      "pip:            ${Python_EXECUTABLE} -m pip install scipy-openblas32"
      "or:             make wheel, which installs it with the other wheel-building tools")
  endif()
  string(REPLACE "\n" ";" _openblas_info "${_openblas_info}")
  list(GET _openblas_info 0 _openblas_dir)
  list(GET _openblas_info 1 _openblas_name)
  list(GET _openblas_info 2 _openblas_license)
  find_library(VANDREL_OPENBLAS_LIBRARY NAMES ${_openblas_name} PATHS "${_openblas_dir}"
               NO_DEFAULT_PATH REQUIRED)
  if(VANDREL_INSTALL_OPENBLAS AND DEFINED SKBUILD)
    # The library travels with the module and is found beside it.
    if(APPLE)
      set(CMAKE_INSTALL_RPATH "@loader_path")
    elseif(UNIX)
      set(CMAKE_INSTALL_RPATH "$ORIGIN")
    endif()
    file(GLOB _openblas_files "${_openblas_dir}/${CMAKE_SHARED_LIBRARY_PREFIX}${_openblas_name}*"
         "${_openblas_dir}/../bin/${_openblas_name}*.dll" "${_openblas_dir}/${_openblas_name}*.dll")
    install(FILES ${_openblas_files} DESTINATION vandrel)
  else()
    # An installed module finds the library in the Python environment that
    # built it; auditwheel bundles the library into the wheel and rewrites this path.
    set(CMAKE_INSTALL_RPATH "${_openblas_dir}")
  endif()
  # OpenBLAS's licence (with LAPACK's and the GCC runtime's) ships beside ours.
  if(DEFINED SKBUILD_METADATA_DIR)
    install(FILES "${_openblas_license}" DESTINATION "${SKBUILD_METADATA_DIR}/licenses"
            RENAME scipy-openblas32-LICENSE.txt)
  endif()

  # The package's symbols carry a scipy_ prefix (scipy_dgemm_, ...), so the
  # Fortran names that Armadillo declares, and OpenBLAS's thread controls, are
  # mapped onto them by a header that every user of Armadillo includes first.
  set(_blas_names_header "${CMAKE_BINARY_DIR}/generated/vandrel_scipy_openblas_names.h")
  set(_blas_names "// Generated by CMake from Armadillo's BLAS and LAPACK declarations.\n")
  string(APPEND _blas_names "#pragma once\n")
  foreach(_def def_blas.hpp def_lapack.hpp)
    file(STRINGS "${ARMADILLO_INCLUDE_DIR}/armadillo_bits/${_def}" _lines
         REGEX "^ *#define arma_[a-z0-9_]+ +[a-z0-9_]+ *$")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^ *#define arma_[a-z0-9_]+ +([a-z0-9_]+) *$" "\\1" _routine "${_line}")
      string(APPEND _blas_names "#define ${_routine}_ scipy_${_routine}_\n")
    endforeach()
  endforeach()
  # dtrsm and dtrmm: called by the core directly (core/triangular_products.cpp).
  string(APPEND _blas_names "#define dtrsm_ scipy_dtrsm_\n")
  string(APPEND _blas_names "#define dtrmm_ scipy_dtrmm_\n")
  string(APPEND _blas_names "#define openblas_set_num_threads scipy_openblas_set_num_threads\n")
  string(APPEND _blas_names "#define openblas_get_num_threads scipy_openblas_get_num_threads\n")
  file(CONFIGURE OUTPUT "${_blas_names_header}" CONTENT "${_blas_names}" @ONLY)

  add_library(Armadillo::Armadillo INTERFACE IMPORTED)
  set_target_properties(Armadillo::Armadillo PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ARMADILLO_INCLUDE_DIR}"
    # Header-only: no runtime library, and none of the optional solvers
    # (ARPACK, SuperLU, HDF5) that a distribution's build may switch on.
    INTERFACE_COMPILE_DEFINITIONS
      "ARMA_DONT_USE_WRAPPER;ARMA_DONT_USE_ARPACK;ARMA_DONT_USE_SUPERLU;ARMA_DONT_USE_HDF5"
    INTERFACE_COMPILE_OPTIONS
      "$<IF:$<CXX_COMPILER_ID:MSVC>,/FI${_blas_names_header},SHELL:-include \"${_blas_names_header}\">"
    INTERFACE_LINK_LIBRARIES "${VANDREL_OPENBLAS_LIBRARY}")
else()
  message(FATAL_ERROR "VANDREL_BLAS must be system, scipy-openblas32 or auto, not '${VANDREL_BLAS}'.")
endif()

# ensmallen's exported target names OpenMP for its parallel optimisers. L-BFGS is
# serial, and OpenMP would also switch on Armadillo's threaded element-wise
# kernels on top of OpenBLAS's threads, so an empty stand-in target is given.
if(NOT TARGET OpenMP::OpenMP_CXX)
  add_library(OpenMP::OpenMP_CXX INTERFACE IMPORTED)
endif()
find_package(ensmallen 2.10 CONFIG QUIET)
if(NOT ensmallen_FOUND)
  # A header tree without ensmallen's CMake files (for example an unpacked release).
  find_path(ENSMALLEN_INCLUDE_DIR ensmallen.hpp DOC "Directory holding ensmallen.hpp")
  if(NOT ENSMALLEN_INCLUDE_DIR AND EXISTS "${_vandrel_bundled_ensmallen}/ensmallen.hpp")
    set(ENSMALLEN_INCLUDE_DIR "${_vandrel_bundled_ensmallen}" CACHE PATH
        "Directory holding ensmallen.hpp" FORCE)
  endif()
  message(STATUS "Vandrel: ensmallen's headers from ${ENSMALLEN_INCLUDE_DIR}")
  if(NOT ENSMALLEN_INCLUDE_DIR OR NOT EXISTS "${ENSMALLEN_INCLUDE_DIR}/ensmallen.hpp")
    vandrel_missing("ensmallen (header-only C++ optimisation, version 2.10 or later)"
      "Debian 13/Ubuntu:  sudo apt-get install libensmallen-dev (Debian 12: see scripts/setup.sh)"
      "conda-forge:       conda install -c conda-forge ensmallen"
      "Fedora:            sudo dnf install ensmallen-devel"
      "any platform:      unpack ensmallen's source release and pass -DENSMALLEN_INCLUDE_DIR=<release>/include"
      "${_vandrel_prefix_hint}")
  endif()
  add_library(ensmallen::ensmallen INTERFACE IMPORTED)
  set_target_properties(ensmallen::ensmallen PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ENSMALLEN_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Armadillo::Armadillo")
endif()
