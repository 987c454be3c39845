# Heavy headers that most translation units use go through a precompiled header. A precompiled
# header is some hundred megabytes, so each group of targets compiled with the same flags shares
# one: the first target of a group ("src" for the libraries, "tests" for the test programs) builds
# it and the others reuse it.
function(vantorel_pch target group)
  get_property(owner GLOBAL PROPERTY VANTOREL_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY VANTOREL_PCH_OWNER_${group} ${target})
  target_precompile_headers(${target} PRIVATE
    <algorithm> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
  if(group STREQUAL "tests")
    # Nearly every test file includes these as well.
    target_precompile_headers(${target} PRIVATE <chrono> <filesystem> <fstream> <set> <sstream> <thread>
      <gtest/gtest.h>)
  endif()
endfunction()
