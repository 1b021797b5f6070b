# tallowmarch_embed_pages(TARGET DIST_DIR)
#
# Adds to TARGET a generated source that defines the page table of
# app/config/page_files.hpp from every file of DIST_DIR. The source is made
# again whenever a file of DIST_DIR changes, is added or is removed, so the
# table and the script hashes of the policy always come from the same files.
function(tallowmarch_embed_pages TARGET DIST_DIR)
  get_filename_component(dist "${DIST_DIR}" ABSOLUTE)
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_pages.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND embed_pages "${dist}" "${output}"
    DEPENDS embed_pages ${dist_files}
    COMMENT "Embedding the page files of ${DIST_DIR} into ${TARGET}"
    VERBATIM)
  target_sources(${TARGET} PRIVATE "${output}")
endfunction()
