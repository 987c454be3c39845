// The category store file of a library folder, as the tests read it back.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "records/json_codec.hpp"
#include "records/library_records.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::test {

inline std::filesystem::path category_store_file(const std::filesystem::path& library_dir) {
    return library_dir / "profiles" / "resource-categories.json";
}

// The stored category store; an empty one (and a test failure) when it does not read.
inline LocalResourceCategoryStore read_category_store(const std::filesystem::path& library_dir) {
    auto store = json::from_text<LocalResourceCategoryStore>(ScratchDir::read(category_store_file(library_dir)));
    EXPECT_TRUE(store.has_value()) << category_store_file(library_dir);
    return store ? *store : LocalResourceCategoryStore{};
}

}  // namespace vantorel::test
