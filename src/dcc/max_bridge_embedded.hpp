// The bytes of the 3ds Max bridge files this program deploys, compiled in from dcc/max_bridge.
#pragma once

#include <string_view>

namespace vantorel::dcc {

std::string_view max_bridge_script_bytes();      // VantorelMaxBridge.mse
std::string_view max_conversion_rules_bytes();   // VantorelMaterialConversionRules.mse
std::string_view max_bridge_version_bytes();     // VantorelMaxBridge.version: "1.9.66"
std::string_view max_tools_macro_bytes();        // VantorelMaxTools.mcr, CR LF line ends
std::string_view managed_material_core_bytes();  // VantorelMaterialCore.dll

}  // namespace vantorel::dcc
