# Heavy headers that most translation units use go through one precompiled header per target.
function(vantorel_pch target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
endfunction()
