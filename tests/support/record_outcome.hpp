// Reading outcomes of record tests: "<ok>" or the reader's exact message.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"

namespace record_testing {

// As a state file or database column is read.
template <class T>
std::string text_outcome(std::string_view text) {
    auto r = vantorel::json::from_text<T>(text);
    return r ? std::string("<ok>") : r.error();
}

// As a command argument is read: already parsed, no positions.
template <class T>
std::string value_outcome_of(const nlohmann::json& value) {
    auto r = vantorel::json::from_value<T>(value);
    return r ? std::string("<ok>") : r.error();
}

template <class T>
std::string value_outcome(std::string_view text) {
    return value_outcome_of<T>(nlohmann::json::parse(text));
}

}  // namespace record_testing
