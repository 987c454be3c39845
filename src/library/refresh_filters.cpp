/*
 * Removes from a record list, in place, the records whose category, once trimmed, is exactly 灵感.
 */
#include "library/refresh_filters.hpp"

#include "app/file_utils.hpp"

namespace vantorel::library {

void drop_inspiration_records(std::vector<LocalResourceFile>& records) {
    std::erase_if(records, [](const LocalResourceFile& record) {
        return app::trim_unicode_whitespace(record.category) == "灵感";
    });
}

}  // namespace vantorel::library
