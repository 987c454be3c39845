// Values written into the MAXScript files the program generates for 3ds Max.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::dcc {

// A MAXScript string literal: the text between double quotes, with tab, line feed, carriage
// return, double quote and backslash escaped (\t \n \r \" \\), every other control character,
// DEL and U+0080 to U+009F written as a space, everything else unchanged. Generated scripts embed
// every value through this, never pasted into code.
std::string maxscript_string_literal(std::string_view text);

}  // namespace vantorel::dcc
