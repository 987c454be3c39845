// Questions about running programs by image name; the DCC bridges ask them too, so they live in
// base/process_query.hpp.
#pragma once

#include "base/process_query.hpp"

namespace vantorel::system {

using base::is_process_running_by_name;
using base::is_process_running_with_name;
using base::process_exe_name_lowercase;

}  // namespace vantorel::system
