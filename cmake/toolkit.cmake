# kaldi_area(NAME [DEPENDS area...] [LIBS lib...])
# One static library per toolkit area, built from every .cc in the area's
# folder. DEPENDS names the areas whose headers the area includes, each
# declared before it (toolkit/CMakeLists.txt lists the areas bottom up);
# scripts/check-deps.py checks the lists against the includes.
set_property(GLOBAL PROPERTY ZEMBA_TOOLKIT_LIBS "")

function(kaldi_area name)
  cmake_parse_arguments(AREA "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(target kaldi-${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/toolkit)
  foreach(dep ${AREA_DEPENDS})
    if(NOT TARGET kaldi-${dep})
      message(FATAL_ERROR "toolkit area ${name} depends on ${dep}, which is "
                          "not declared before it in toolkit/CMakeLists.txt")
    endif()
    target_link_libraries(${target} ${scope} kaldi-${dep})
  endforeach()
  if(AREA_LIBS)
    target_link_libraries(${target} ${scope} ${AREA_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEMBA_TOOLKIT_LIBS ${target})
endfunction()
