// Recognition of installed programs: program names as words, versions inside names, and paths
// inside folders named by registry values.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::extensions {

// ASCII letters lower-cased, ASCII digits and "." kept, everything else a word break; the words
// joined by single spaces.
std::string normalize_name_words(std::string_view text);

// Case-insensitive (ASCII) search of the trimmed phrase in the text; an occurrence counts only
// when no ASCII digit stands right before or right after it. An empty phrase is never contained.
bool contains_phrase_outside_number(std::string_view text, std::string_view phrase);

// True when the path equals the folder named by the registry value, or lies below it. The value
// is cut at its first "," (the icon index of DisplayIcon); both sides are trimmed and unquoted,
// "/" is read as "\" and ASCII case is ignored. False when either side is empty.
bool path_is_within_folder(std::string_view value, std::string_view path);

}  // namespace vantorel::extensions
