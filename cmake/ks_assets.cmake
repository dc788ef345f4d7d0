# ks_embed_assets(<target> SYMBOL <name> DIRS <folder>...)
# Packs every file under the folders (compressed; a later folder wins for the same path) into <target> through a generated .incbin
# assembler file. The program reaches the bytes as
#   extern "C" const unsigned char <name>_begin[], <name>_end[];
# and reads them with kestrun::shell::AssetTable. A change to any file in the folders repacks.
include_guard(GLOBAL)
enable_language(ASM)
find_package(ZLIB REQUIRED)

if(NOT TARGET ks_pack_assets)
  add_executable(ks_pack_assets "${CMAKE_CURRENT_LIST_DIR}/ks_pack_assets.cpp")
  target_compile_options(ks_pack_assets PRIVATE ${KS_WARNINGS})
  target_link_libraries(ks_pack_assets PRIVATE ZLIB::ZLIB)
endif()

function(ks_embed_assets target)
  cmake_parse_arguments(KS "" "SYMBOL" "DIRS" ${ARGN})
  set(inputs)
  foreach(dir IN LISTS KS_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*")
    list(APPEND inputs ${found})
  endforeach()
  set(blob "${CMAKE_CURRENT_BINARY_DIR}/${target}_${KS_SYMBOL}.bin")
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_${KS_SYMBOL}.S")
  add_custom_command(
    OUTPUT "${blob}" "${asm}"
    COMMAND ks_pack_assets "${blob}" "${asm}" "${KS_SYMBOL}" ${KS_DIRS}
    DEPENDS ks_pack_assets ${inputs}
    COMMENT "Packing the page files of ${target}"
    VERBATIM)
  # The assembler does not report .incbin inputs, so the object is tied to the blob by hand.
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${blob}" GENERATED TRUE)
  target_sources(${target} PRIVATE "${asm}")
endfunction()
