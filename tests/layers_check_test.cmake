# The configure-time include check of cmake/layers.cmake, run on a scratch project of two
# folders, low and high (high uses low): low/low.cpp gets one form of include after
# another, and each wrong form must stop the configure with the layering message naming
# the file, while the allowed forms configure.
#   cmake -DLAYERS=<layers.cmake> -DWORK=<scratch dir> [-DGENERATOR=<g>] [-DCXX=<compiler>] -P layers_check_test.cmake

set(src ${WORK}/src)
set(bin ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${src}/low ${src}/high)
file(WRITE ${src}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(scratch LANGUAGES CXX)
include(${LAYERS})
delvix_layer(low)
delvix_layer(high USES low)
")
file(WRITE ${src}/low/low.h "#pragma once\nint low_value();\n")
file(WRITE ${src}/high/high.h "#pragma once\nint high_value();\n")
file(WRITE ${src}/high/high.cpp "#include \"high/high.h\"\n#include \"low/low.h\"\nint high_value() { return low_value(); }\n")

set(configure_args -S ${src} -B ${bin})
if(GENERATOR)
  list(APPEND configure_args -G ${GENERATOR})
endif()
if(CXX)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${CXX})
endif()

set(failures "")

# Configures with `includes` at the top of low/low.cpp; `expect` is pass or fail.
function(check_form includes expect)
  file(WRITE ${src}/low/low.cpp "${includes}\nint low_value() { return 1; }\n")
  execute_process(COMMAND ${CMAKE_COMMAND} ${configure_args} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(expect STREQUAL "pass" AND NOT status EQUAL 0)
    string(APPEND failures "\n--- should configure:\n${includes}\n--- but:\n${out}")
  elseif(expect STREQUAL "fail")
    if(status EQUAL 0)
      string(APPEND failures "\n--- should stop the configure:\n${includes}")
    elseif(NOT out MATCHES "Include against the layering: the low folder may include only from low:"
           OR NOT out MATCHES "low/low\\.cpp includes")
      string(APPEND failures "\n--- stopped without the layering message:\n${includes}\n--- output:\n${out}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# First, so that the compiler is probed once, in a configure that completes.
check_form([=[#include "low/low.h"
#include <vector>
  #  include "low/low.h" /* #include "high/high.h" in a comment */]=] pass)

foreach(form IN ITEMS
    [=[#include "high/high.h"]=]
    [=[#include <high/high.h>]=]
    [=[#include "./../high/high.h"]=]
    [=[#include "low/../high/high.h"]=]
    [=[#include "..//high/high.h"]=]
    [=[#include "./low.h"]=]
    "#include \"${src}/high/high.h\""
    [=[int a; /**/ #include "high/high.h"]=]
    [=[/* a comment */#include "high/high.h"]=]
    [=[#/**/include "high/high.h"]=]
    [=[%:include "high/high.h"]=]
    [=[#define HIGH "high/high.h"
#include HIGH]=]
    [=[#include \
"high/high.h"]=])
  check_form("${form}" fail)
endforeach()

if(failures)
  message(FATAL_ERROR "The include check let a wrong form pass or stopped a right one:${failures}")
endif()
