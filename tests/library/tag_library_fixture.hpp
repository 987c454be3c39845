// A blender workspace library with model files in tag folders, for the tests of moves between
// tags, adoption and the tag commands: files are written where the records say they are.
#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/resource_records.hpp"
#include "records/library_records.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::test {

// The refusal's message, or "<done>" when the call succeeded.
template <class T>
std::string refusal(const std::expected<T, std::string>& answer) {
    return answer ? std::string("<done>") : answer.error();
}

class TagLibrary : public ::testing::Test {
protected:
    TagLibrary() {
        sandbox_.make_workspace("blender");
        sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
    }

    // <workspace>/Library/模型
    std::filesystem::path models() const { return sandbox_.active_dir() / "Library" / "模型"; }

    // A managed model archive `<id>.zip` with its preview `<id>.jpg` in `folder`.
    LocalResourceFile model(const std::string& id, const std::filesystem::path& folder,
                            const std::string& subcategory, bool with_preview = true) const {
        LocalResourceFile record = make_record(id, "模型", "model");
        record.title = id;
        record.file_path = ScratchDir::write_at(folder / (id + ".zip"), "zip " + id).string();
        if (with_preview) record.preview_path = ScratchDir::write_at(folder / (id + ".jpg"), "jpg " + id).string();
        record.asset_directory = folder.string();
        record.subcategory = subcategory;
        record.section = "单体";
        record.renderer = "单体";
        record.import_mode = "managed";
        return record;
    }

    static void store(const std::vector<LocalResourceFile>& records) { save_records_by_library(records); }

    static std::vector<LocalResourceFile> stored() {
        auto records = library::load_active_resource_records();
        EXPECT_TRUE(records) << records.error();
        return records ? *records : std::vector<LocalResourceFile>{};
    }

    static std::optional<LocalResourceFile> stored(const std::string& id) {
        for (auto& record : stored())
            if (record.resource_id == id) return record;
        return std::nullopt;
    }

    LibrarySandbox sandbox_{"blender"};
};

}  // namespace vantorel::test
