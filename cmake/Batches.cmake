# Build speed: the source files of one library (and the benchmarks) are compiled together in
# batches, so the headers and the templates they instantiate are compiled once per batch instead
# of once per file. The files of a batch share one translation unit, so a file-local name of one
# file is seen by the files after it: the files below compile on their own, because a file-local
# helper of theirs has the name of another file's in the same folder (in one batch the two would
# clash, or with other parameters silently overload) or because they bring `nlohmann::json` into
# their namespace, where it would hide the record codec's `json` namespace from the files after
# them. A new file that clashes with a batched one fails to compile; give its helper another name
# or add it here. 1 compiles every file on its own.
set(VANTOREL_SRC_BATCH_SIZE 16 CACHE STRING "Source files of a library compiled together in one translation unit")
set(VANTOREL_UNBATCHED_SOURCES
  bench/blender_download.cpp
  bench/blender_library.cpp
  bench/comfyui_package.cpp
  bench/comfyui_resources.cpp
  bench/local_import_bench.cpp
  bench/maker_download_bench.cpp
  bench/model_download.cpp
  bench/plugin_discovery.cpp
  bench/preview_bench.cpp
  bench/preview_scene_download_bench.cpp
  bench/render_queue_io_bench.cpp
  bench/update_security_bench.cpp
  src/account/resource_download.cpp
  src/account/web_api.cpp
  src/app/window_commands.cpp
  src/comfyui/application_inputs.cpp
  src/comfyui/canvas_conversion.cpp
  src/comfyui/extension_package_install.cpp
  src/comfyui/installation.cpp
  src/comfyui/online_resource_download.cpp
  src/comfyui/prompt_errors.cpp
  src/comfyui/subgraph_flattening.cpp
  src/comfyui/workflow_submission.cpp
  src/comfyui/workflow_tasks.cpp
  src/dcc/archive_extractors.cpp
  src/dcc/blender_installations.cpp
  src/dcc/bridge_protocol.cpp
  src/dcc/cache_zip_unpack.cpp
  src/dcc/drag_session.cpp
  src/dcc/installation_folders.cpp
  src/dcc/max_bridge_deployment.cpp
  src/dcc/max_material_exchange.cpp
  src/dcc/max_model_drag.cpp
  src/dcc/max_shortcuts.cpp
  src/dcc/outbound_drag.cpp
  src/dcc/resource_open.cpp
  src/library/asset_manifests.cpp
  src/library/blender_reorganization.cpp
  src/library/blender_reorganization_commands.cpp
  src/library/category_commands.cpp
  src/library/image_folder_scan.cpp
  src/library/import_analysis.cpp
  src/library/inspiration_migration.cpp
  src/library/installed_plugin_listing.cpp
  src/library/legacy_library_merge.cpp
  src/library/library_file_utils.cpp
  src/library/library_layout.cpp
  src/library/library_refresh.cpp
  src/library/linked_resource_commands.cpp
  src/library/linked_resources.cpp
  src/library/local_import.cpp
  src/library/local_import_run.cpp
  src/library/migration_copy.cpp
  src/library/model_archive_conversion.cpp
  src/library/record_filters.cpp
  src/library/resource_adoption.cpp
  src/library/resource_delete.cpp
  src/library/resource_record_changes.cpp
  src/library/resource_records.cpp
  src/library/resource_rename.cpp
  src/library/resource_vocabulary.cpp
  src/library/subcategory_moves.cpp
  src/library/workspace_consolidation.cpp
  src/platform/page_access.cpp
  src/platform/process_launch.cpp
  src/platform/scheme_response.cpp
  src/preview/blender_render.cpp
  src/preview/max_preview_scene.cpp
  src/preview/render_queue_runner.cpp
  src/preview/render_queue_start.cpp
  src/search/duplicate_check.cpp
  src/system/conversion_keeper.cpp
  src/system/hardware_report.cpp
  src/update/component_install.cpp
  src/update/ed25519_signature.cpp
  src/workflow_probe/smoke_runner.cpp
  src/workflow_probe/smoke_submission.cpp)

function(vantorel_batch target)
  if(NOT VANTOREL_SRC_BATCH_SIZE GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_SRC_BATCH_SIZE})
  # A type of an unnamed namespace used by a class of a header is only a fault in a header; in a
  # batch each file is included, so GCC's warning about it is turned off.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(file IN LISTS sources)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
    if(relative IN_LIST VANTOREL_UNBATCHED_SOURCES)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
