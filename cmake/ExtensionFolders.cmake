# Each edition's loadable extension folder, assembled beside the programs from the code the
# editions share (extension/shared) and the edition's own files (extension/<edition>_extension).
# Files are copied one by one, so a build only copies what changed; a file name both folders hold
# is an error, since one copy would silently hide the other.

function(kivo_extension_folder edition)
  set(shared_dir ${PROJECT_SOURCE_DIR}/extension/shared)
  set(edition_dir ${PROJECT_SOURCE_DIR}/extension/${edition}_extension)
  set(out_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${edition}_extension)
  # Builds before this one linked the source folder here; copying into that link would write
  # into the source tree.
  if(IS_SYMLINK ${out_dir})
    file(REMOVE ${out_dir})
  endif()

  file(GLOB_RECURSE shared_files RELATIVE ${shared_dir} CONFIGURE_DEPENDS ${shared_dir}/*)
  file(GLOB_RECURSE edition_files RELATIVE ${edition_dir} CONFIGURE_DEPENDS ${edition_dir}/*)
  list(FILTER edition_files EXCLUDE REGEX "(^|/)README\\.md$")
  foreach(name IN LISTS edition_files)
    if(name IN_LIST shared_files)
      message(FATAL_ERROR "extension/${edition}_extension/${name} is also in extension/shared: keep one copy")
    endif()
  endforeach()

  set(outputs)
  foreach(dir_files IN ITEMS "shared_dir;shared_files" "edition_dir;edition_files")
    list(GET dir_files 0 dir_var)
    list(GET dir_files 1 files_var)
    foreach(name IN LISTS ${files_var})
      add_custom_command(OUTPUT ${out_dir}/${name}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${${dir_var}}/${name} ${out_dir}/${name}
        DEPENDS ${${dir_var}}/${name}
        COMMENT "${edition}_extension/${name}"
        VERBATIM)
      list(APPEND outputs ${out_dir}/${name})
    endforeach()
  endforeach()
  add_custom_target(${edition}_extension_folder DEPENDS ${outputs})
endfunction()
