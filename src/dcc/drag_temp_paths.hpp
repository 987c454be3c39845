// The folders where the program prepares files for dragging out of its windows, and the filter
// that keeps such files from being taken back in when they are dropped on a window.
#pragma once

#include <string>
#include <vector>

namespace vantorel::dcc {

// The paths without blank ones and without those inside one of the drag folders of the active
// workspace's temporary folder ("outbound-drag", "blender-drag", "max-drag"): a path lies inside
// when its canonical key (of the trimmed text) equals a folder's key or begins with it and "/".
// The others are kept in their order, untrimmed as given.
std::vector<std::string> drop_drag_temp_paths(const std::vector<std::string>& paths);

}  // namespace vantorel::dcc
