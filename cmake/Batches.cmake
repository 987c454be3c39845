# Build speed: the source files of one library (and the benchmarks) are compiled together in
# batches, so the headers and the templates they instantiate are compiled once per batch instead
# of once per file. The files of a batch share one translation unit, so a file-local name of one
# file is seen by the files after it. Two lists keep apart the files that must not meet:
# - each entry of VANTOREL_SEPARATE_SOURCES names files of one folder that define the same
#   file-local name (in one batch the definitions would clash, or with other parameters silently
#   overload); no two files of an entry share a batch;
# - the files of VANTOREL_NLOHMANN_JSON_SOURCES bring `nlohmann::json` into their namespace, where
#   it would hide the record codec's `json` namespace from the files after them; they share
#   batches only with each other.
# A new file whose file-local name clashes with another's fails to compile in its batch: give the
# name another spelling, or add the pair to the list. 1 compiles every file on its own.
set(VANTOREL_SRC_BATCH_SIZE 16 CACHE STRING "Source files of a library compiled together in one translation unit")
set(VANTOREL_SEPARATE_SOURCES
  # FileCloser
  "src/preview/files/jpeg_decode.cpp src/preview/files/preview_images.cpp"
  # is_success
  "src/account/resource_download.cpp src/account/web_api.cpp src/account/web_session.cpp"
  # fail, saturate
  "src/app/window_commands.cpp src/app/window_layout.cpp"
  # member
  "src/comfyui/canvas_conversion.cpp src/comfyui/subgraph_flattening.cpp src/comfyui/workflow_submission.cpp src/comfyui/workflow_tasks.cpp"
  # path_text
  "src/comfyui/extension_package_install.cpp src/comfyui/installation.cpp src/comfyui/portable_install.cpp"
  # slashes
  "src/comfyui/extension_package_install.cpp src/comfyui/workflow_dependencies.cpp"
  # run_cancelled
  "src/comfyui/online_resource_download.cpp src/comfyui/workflow_model_download.cpp"
  # trimmed
  "src/comfyui/online_resource_download.cpp src/comfyui/workflow_submission.cpp"
  # file_holds, manifest_name
  "src/dcc/blender_bridge_status.cpp src/dcc/max_bridge_deployment.cpp"
  # is_file
  "src/dcc/blender_installations.cpp src/dcc/drag_session.cpp"
  # is_ascii_digit
  "src/dcc/blender_installations.cpp src/dcc/installation_folders.cpp"
  # environment_folder
  "src/dcc/blender_installations.cpp src/dcc/max_installations.cpp"
  # is_file
  "src/dcc/blender_installations.cpp src/dcc/shortcut_collection.cpp"
  # is_lower_hex_digest
  "src/dcc/blender_release_install.cpp src/dcc/max_material_exchange.cpp"
  # not_connected
  "src/dcc/bridge_protocol.cpp src/dcc/max_material_exchange.cpp"
  # saturating_add
  "src/dcc/cache_zip_unpack.cpp src/dcc/drag_hint.cpp"
  # is_file
  "src/dcc/drag_session.cpp src/dcc/max_bridge_deployment.cpp"
  # is_file
  "src/dcc/drag_session.cpp src/dcc/max_installations.cpp"
  # millis_since
  "src/dcc/drag_session.cpp src/dcc/max_model_drag.cpp"
  # optional_text
  "src/dcc/drag_session.cpp src/dcc/max_model_drag.cpp src/dcc/outbound_drag.cpp"
  # is_file
  "src/dcc/drag_session.cpp src/dcc/shortcut_collection.cpp"
  # entry_name
  "src/dcc/installation_folders.cpp src/dcc/max_installations.cpp"
  # is_file, read_utf8_text
  "src/dcc/max_bridge_deployment.cpp src/dcc/shortcut_collection.cpp"
  # is_file
  "src/dcc/max_installations.cpp src/dcc/shortcut_collection.cpp"
  # contains_any
  "src/dcc/max_shortcuts.cpp src/base/renderer_ids.cpp"
  # file_length_or_zero
  "src/library/store/asset_manifests.cpp src/library/store/file_records.cpp"
  # is_existing_file
  "src/library/store/asset_manifests.cpp src/library/store/inspiration_migration.cpp src/extensions/plugins/installed_plugin_listing.cpp src/library/store/record_filters.cpp src/preview/texture_previews.cpp"
  # fail
  "src/dcc/blender_library/blender_reorganization.cpp src/dcc/blender_library/blender_reorganization_commands.cpp"
  # entry_exists
  "src/dcc/blender_library/blender_reorganization_commands.cpp src/library/root/library_layout.cpp"
  # save_and_list
  "src/library/root/category_commands.cpp src/library/root/subcategory_commands.cpp"
  # holds
  "src/library/root/category_commands.cpp src/library/root/workspace_commands.cpp"
  # upper_extension
  "src/library/store/file_records.cpp src/library/store/image_folder_scan.cpp"
  # VisitedFolders, enter_folder
  "src/library/store/image_folder_scan.cpp src/library/store/library_scans.cpp"
  # is_one_of
  "src/library/store/import_acceptance.cpp src/library/store/resource_vocabulary.cpp"
  # path_key
  "src/extensions/plugins/installed_plugin_listing.cpp src/library/root/legacy_library_merge.cpp"
  # is_blender_workspace
  "src/extensions/plugins/installed_plugin_listing.cpp src/extensions/plugins/plugin_favorites.cpp"
  # Done
  "src/library/root/legacy_library_merge.cpp src/library/root/library_layout.cpp src/library/root/migration_copy.cpp src/library/root/resource_root_migration.cpp src/library/root/workspace_consolidation.cpp"
  # is_file, is_folder
  "src/library/store/library_file_utils.cpp src/library/store/library_scans.cpp"
  # saturating_add
  "src/library/store/library_file_utils.cpp src/library/store/resource_queries.cpp"
  # is_file
  "src/library/store/library_file_utils.cpp src/library/store/resource_record_changes.cpp"
  # is_file
  "src/library/store/library_refresh.cpp src/library/store/library_scans.cpp"
  # is_linked
  "src/library/store/library_refresh.cpp src/library/store/linked_resource_commands.cpp src/library/store/refresh_filters.cpp src/library/root/subcategory_moves.cpp"
  # is_file
  "src/library/store/library_refresh.cpp src/library/store/resource_record_changes.cpp"
  # is_file
  "src/library/store/library_scans.cpp src/library/store/linked_resources.cpp"
  # is_file
  "src/library/store/library_scans.cpp src/library/store/refresh_filters.cpp"
  # is_file
  "src/library/store/library_scans.cpp src/library/store/resource_record_changes.cpp"
  # is_file
  "src/library/store/library_scans.cpp src/library/store/resource_rename.cpp"
  # is_blank
  "src/library/store/linked_resources.cpp src/preview/local_preview_worker.cpp src/library/store/record_filters.cpp src/library/store/resource_rename.cpp"
  # exists_following_links
  "src/library/store/linked_resources.cpp src/library/store/resource_adoption.cpp"
  # is_dir
  "src/library/store/linked_resources.cpp src/library/store/resource_delete.cpp src/library/store/resource_rename.cpp"
  # is_file
  "src/library/store/linked_resources.cpp src/library/store/resource_record_changes.cpp"
  # path_fields
  "src/library/store/linked_resources.cpp src/library/store/resource_rename.cpp"
  # is_inside
  "src/import/local_import_run.cpp src/import/material_conversion.cpp"
  # library_holding
  "src/import/model_archive_conversion.cpp src/extensions/plugins/plugin_favorites.cpp"
  # trimmed_path
  "src/library/store/record_filters.cpp src/library/store/refresh_filters.cpp"
  # is_file
  "src/library/store/refresh_filters.cpp src/library/store/resource_record_changes.cpp"
  # exists_here
  "src/library/store/resource_delete.cpp src/library/store/resource_record_changes.cpp src/library/store/resource_rename.cpp src/library/root/subcategory_moves.cpp src/library/root/workspace_consolidation.cpp"
  # remove_path
  "src/library/store/resource_delete.cpp src/library/root/root_change.cpp"
  # is_file
  "src/library/store/resource_record_changes.cpp src/library/store/resource_rename.cpp"
  # open_pidfd
  "src/platform/process_launch.cpp src/platform/tracked_process.cpp"
  # parse_number
  "src/platform/scheme_response.cpp src/platform/tcp_socket_owner.cpp"
  # hex_value, lower
  "src/platform/scheme_response.cpp src/platform/url.cpp"
  # trimmed
  "src/preview/blender_render.cpp src/preview/max_batch_cycle.cpp src/preview/render_queue_runner.cpp src/preview/render_queue_start.cpp"
  # set_item
  "src/preview/max_batch_session.cpp src/preview/render_queue_runner.cpp"
  # Clock
  "src/preview/max_preview_scene.cpp src/preview/preview_cache_use.cpp"
  # error_text
  "src/preview/max_preview_scene.cpp src/preview/render_outputs.cpp"
  # any_pending
  "src/preview/render_queue_commands.cpp src/preview/render_queue_start.cpp"
  # to_u8
  "src/search/duplicate_check.cpp src/search/image_embedding.cpp"
  # switched_message
  "src/system/conversion_keeper.cpp src/system/english_lock_hooks.cpp"
  # trimmed_file
  "src/system/hardware_report.cpp src/system/temperature_snapshot.cpp"
  # nanos_since_epoch
  "src/update/component_install.cpp src/update/download_target.cpp"
  # trimmed
  "src/update/ed25519_signature.cpp src/update/update_launch.cpp"
)
set(VANTOREL_NLOHMANN_JSON_SOURCES
  bench/comfyui_object_info.cpp
  bench/workflow_conversion.cpp
  src/comfyui/application_inputs.cpp
  src/comfyui/canvas_conversion.cpp
  src/comfyui/prompt_errors.cpp
  src/comfyui/subgraph_flattening.cpp
  src/comfyui/workflow_submission.cpp
  src/comfyui/workflow_tasks.cpp
  src/dcc/bridge_protocol.cpp
  src/dcc/drag_session.cpp
  src/dcc/max_model_drag.cpp
  src/dcc/outbound_drag.cpp
  src/dcc/resource_open.cpp
  src/dcc/blender_library/blender_reorganization.cpp
  src/dcc/blender_library/blender_reorganization_commands.cpp
  src/platform/page_access.cpp
  src/workflow_probe/smoke_runner.cpp
  src/workflow_probe/smoke_submission.cpp)

# The files of every entry of VANTOREL_SEPARATE_SOURCES that names the file (none when no entry does).
function(vantorel_files_kept_apart relative out)
  set(apart)
  foreach(entry IN LISTS VANTOREL_SEPARATE_SOURCES)
    string(REPLACE " " ";" members "${entry}")
    if(relative IN_LIST members)
      list(APPEND apart ${members})
    endif()
  endforeach()
  set(${out} ${apart} PARENT_SCOPE)
endfunction()

# Puts the target's sources in batches of at most VANTOREL_SRC_BATCH_SIZE files: as many batches
# as that size needs, or as the largest entry of files kept apart needs, filled evenly, each file
# into the first batch that has room and holds no file it must be kept apart from.
function(vantorel_batch target)
  if(NOT VANTOREL_SRC_BATCH_SIZE GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A type of an unnamed namespace used by a class of a header is only a fault in a header; in a
  # batch each file is included, so GCC's warning about it is turned off.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(all_sources ${target} SOURCES)
  set(sources)
  set(relatives)
  foreach(file IN LISTS all_sources)
    if(file MATCHES "\\.(cpp|cxx|cc)$")
      list(APPEND sources ${file})
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND relatives ${relative})
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR wanted "(${count} + ${VANTOREL_SRC_BATCH_SIZE} - 1) / ${VANTOREL_SRC_BATCH_SIZE}")
  foreach(entry IN LISTS VANTOREL_SEPARATE_SOURCES)
    string(REPLACE " " ";" members "${entry}")
    set(here 0)
    foreach(member IN LISTS members)
      if(member IN_LIST relatives)
        math(EXPR here "${here} + 1")
      endif()
    endforeach()
    if(here GREATER wanted)
      set(wanted ${here})
    endif()
  endforeach()
  math(EXPR capacity "(${count} + ${wanted} - 1) / ${wanted}")

  # The files kept apart from others are placed first, while every batch still has room.
  set(constrained_sources)
  set(constrained_relatives)
  set(other_sources)
  set(other_relatives)
  foreach(file relative IN ZIP_LISTS sources relatives)
    vantorel_files_kept_apart(${relative} apart)
    if(apart OR relative IN_LIST VANTOREL_NLOHMANN_JSON_SOURCES)
      list(APPEND constrained_sources ${file})
      list(APPEND constrained_relatives ${relative})
    else()
      list(APPEND other_sources ${file})
      list(APPEND other_relatives ${relative})
    endif()
  endforeach()
  set(sources ${constrained_sources} ${other_sources})
  set(relatives ${constrained_relatives} ${other_relatives})

  set(batches 0)
  foreach(file relative IN ZIP_LISTS sources relatives)
    vantorel_files_kept_apart(${relative} apart)
    set(kind plain)
    if(relative IN_LIST VANTOREL_NLOHMANN_JSON_SOURCES)
      set(kind nlohmann)
    endif()
    set(chosen "")
    if(batches GREATER 0)
      math(EXPR last "${batches} - 1")
      foreach(batch RANGE ${last})
        list(LENGTH batch_${batch} size)
        if(NOT size LESS capacity OR NOT batch_kind_${batch} STREQUAL kind)
          continue()
        endif()
        set(free TRUE)
        foreach(member IN LISTS batch_${batch})
          if(member IN_LIST apart)
            set(free FALSE)
            break()
          endif()
        endforeach()
        if(free)
          set(chosen ${batch})
          break()
        endif()
      endforeach()
    endif()
    if(chosen STREQUAL "")
      set(chosen ${batches})
      set(batch_kind_${chosen} ${kind})
      set(batch_${chosen})
      math(EXPR batches "${batches} + 1")
    endif()
    list(APPEND batch_${chosen} ${relative})
    set_source_files_properties(${file} PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
endfunction()
