# Each source folder is one static library, delvix_<folder>, and may include only from
# itself and the folders it is declared to use, all declared before it: the libraries
# link in one direction. Two guards keep it so. At configure time every .h and .cpp of
# the folder is scanned for includes of "folder/..." and a wrong one stops the configure
# (so does an include the scan cannot follow: through "..", "./" or a macro);
# and the library's include path is a directory holding links to its allowed folders
# alone, so that a wrong include that slipped in after the configure does not compile.

# Fails the configure, naming every file and include, when one of the files includes
# "folder/..." (or <folder/...>) for a folder of the source tree outside `allowed`; `who`
# says whose rule it is in the message. Forms the scan could not follow are wrong too: an
# absolute path, a path with a ".." part or a leading "./" (through the include views'
# links these could reach any folder), and an include of a macro's expansion. An include is looked for anywhere on
# a line, since a comment before it does not stop the preprocessor; "%:" is the digraph of "#".
function(delvix_check_includes who allowed)
  set(wrong "")
  foreach(file IN LISTS ARGN)
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
    file(STRINGS ${file} lines REGEX "include")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " code "${line}")
      if(NOT code MATCHES "(#|%:)[ \t]*include(.*)$")
        continue()
      endif()
      set(rest "${CMAKE_MATCH_2}")
      if(NOT rest MATCHES "^[ \t]*([\"<]([^\">]*)[\">])")
        string(STRIP "${rest}" rest)
        string(APPEND wrong "\n  ${shown} includes through a macro: ${rest}")
        continue()
      endif()
      set(include ${CMAKE_MATCH_1})
      set(path ${CMAKE_MATCH_2})
      if(path MATCHES "(^|/)\\.\\.(/|$)" OR path MATCHES "^\\.?/")
        string(APPEND wrong "\n  ${shown} includes ${include}: no absolute path, and none with .. or ./ in it")
        continue()
      endif()
      if(path MATCHES "^([A-Za-z0-9_]+)/")
        set(folder ${CMAKE_MATCH_1})
        if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder} AND NOT folder IN_LIST allowed)
          string(APPEND wrong "\n  ${shown} includes ${include}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(wrong)
    list(JOIN allowed ", " may)
    message(FATAL_ERROR "Include against the layering: ${who} may include only from ${may}:${wrong}")
  endif()
endfunction()

# A directory of links to the source folders `folders`, for an include path that reaches
# those and no others; its path is set in `out`.
function(delvix_include_view out name folders)
  set(view ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder IN LISTS folders)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
  set(${out} ${view} PARENT_SCOPE)
endfunction()

# Stops the configure when a used folder has not been declared before: so the links can
# never form a loop.
function(delvix_require_declared who)
  get_property(layers GLOBAL PROPERTY DELVIX_LAYERS)
  foreach(used IN LISTS ARGN)
    if(NOT used IN_LIST layers)
      message(FATAL_ERROR "${who}: ${used} is no folder declared before it")
    endif()
  endforeach()
endfunction()

# delvix_layer(folder [USES folder...] [EXCLUDE file...]): the static library delvix_<folder>
# of the folder's .cpp files but the excluded ones (given from the source directory, such
# as a program's main), linked to the libraries of the folders it uses.
function(delvix_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;EXCLUDE")
  delvix_require_declared("delvix_layer(${folder})" ${arg_USES})
  set(allowed ${folder} ${arg_USES})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${excluded})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY DELVIX_LAYERS ${folder})
  delvix_check_includes("the ${folder} folder" "${allowed}" ${sources} ${headers})

  add_library(delvix_${folder} STATIC ${sources})
  delvix_include_view(view ${folder} "${allowed}")
  target_include_directories(delvix_${folder} PUBLIC ${view})
  list(TRANSFORM arg_USES PREPEND delvix_)
  target_link_libraries(delvix_${folder} PUBLIC ${arg_USES})
endfunction()

# delvix_program(name main USES folder...): an executable of one source file (given from the
# source directory), linked to the libraries of the folders it uses; the file may include
# from those folders only.
function(delvix_program name main)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES")
  delvix_require_declared("delvix_program(${name})" ${arg_USES})
  delvix_check_includes("the ${name} program" "${arg_USES}" ${CMAKE_SOURCE_DIR}/${main})
  add_executable(${name} ${main})
  list(TRANSFORM arg_USES PREPEND delvix_)
  target_link_libraries(${name} PRIVATE ${arg_USES})
endfunction()
