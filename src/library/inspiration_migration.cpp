#include "library/inspiration_migration.hpp"

namespace vantorel::library {

std::expected<void, std::string> migrate_inspiration_to_shared() { return {}; }

void mark_inspiration_migration_seen(const std::filesystem::path&) {}

}  // namespace vantorel::library
