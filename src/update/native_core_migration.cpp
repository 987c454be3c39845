#include "update/native_core_migration.hpp"

namespace vantorel::update {

void migrate_shared_native_core(const std::filesystem::path& /*root*/) {}

}  // namespace vantorel::update
