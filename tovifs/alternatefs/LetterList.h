// Parsers of letter lists, the text form of the core's internal extended attributes: items
// separated by ";", each one character, ":" and a value (e.g. "P:4096;M:1700000000;F:1234").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tovi {

// Numbers (strtoull base 0: decimal, 0x hexadecimal, 0 octal). An item is good when its value
// is not 0 and the number ends exactly at the item's end. Returns the number of good items, or
// minus the number of bad items when none was good; 0 for a null or empty text.
int ParseLetterNumberList(const char* text, std::map<char, uint64_t>* values);

// Texts (possibly empty). `length` 0 means up to the NUL. Same result convention.
int ParseLetterStringList(const char* text, size_t length, std::map<char, std::string>* values);

}  // namespace tovi
