# tsfx_sources_of(OUT TARGET...): the sources of the given libraries as
# absolute paths, so that another target in another folder can compile them.
# The libraries keep their source lists in their own folders.
function(tsfx_sources_of out)
  set(all "")
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      list(APPEND all "${source}")
    endforeach()
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
