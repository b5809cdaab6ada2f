# One static library per layer, each with an include root of its own.
#
# A layer's root (build/<preset>/layers/<target>/) holds symbolic links to the layer's own
# folders and nothing else. The root is the library's PUBLIC include directory, so a layer
# sees its own folders and those of the layers it links, never the source root: including a
# header of a layer it does not link fails to compile. Link a layer PUBLIC when your headers
# include its headers, PRIVATE when only your .cpp files do.
#
#   tarvio_layer(<target>
#     [FOLDERS <folder>...]     folders taken whole, subfolders included
#     [TOP_OF <folder>...]      the top level only: its subfolders are layers of their own
#     [EXCLUDE <regex>]         sources left out
#     [ONLY <regex>]            sources kept (the others are left out))
#
# Sources are globbed per folder (CONFIGURE_DEPENDS), so adding or removing a file only
# needs the next build; the links are made again at every configure.
function(tarvio_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXCLUDE;ONLY" "FOLDERS;TOP_OF")
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  # Removes the links only, never what they point to.
  file(REMOVE_RECURSE ${root})
  set(sources)
  foreach(folder ${arg_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  foreach(folder ${arg_TOP_OF})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
    # One link per header: a link to the folder would open its subfolders too.
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(arg_ONLY)
    list(FILTER sources INCLUDE REGEX "${arg_ONLY}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
endfunction()
