// What imgpack says of a stored name a user gives it: the rule that refuses
// it, and the name they probably meant; and the names of -T FILE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imgpack/arguments.h"

namespace imgunpack::pack {

// Why imgunpack would refuse the stored name here, in imgpack's words: an
// empty name, the rules every host shares (a ".." component named as such),
// then this host's own. Empty when it would write it.
std::string RefuseEntryName(const std::string& name);

// Whether `name` ends in `suffix`, ASCII letters in any case.
bool EndsWithAnyCase(std::string_view name, std::string_view suffix);

// The name of an entry's PNG file: a final ".bmp", in any case, made
// ".png"; any other name with ".png" added.
std::string PngName(std::string_view name);

// The entries of each stored name, by their index, keyed by NameGivenKey.
using TEntriesByName = std::unordered_map<std::string, std::vector<std::size_t>>;

// A name as a NAME given to extract or replace matches it: as it is, but on
// Windows, where users write a folder with '\', with '\' and '/' alike (as
// imgunpack writes both to one file).
std::string NameGivenKey(std::string_view name);

// What a name given probably means when no entry has it exactly: the name
// without a leading "./", or with the other separator. " (did you mean
// 'NAME'?)", or empty.
std::string Suggestion(const std::string& name, const TEntriesByName& byName);

// The most names -T FILE is read for, empty ones counted: a list names
// entries of one archive, to write, store or replace each, and a million is
// past what one means; its names then take at most 256 MiB (255 bytes
// each). A list longer (/dev/zero with --null) is refused there.
inline constexpr std::size_t kMaxListNames = std::size_t{1} << 20;

// Adds the names of -T FILE (standard input for "-"): one a line, or each
// ended by a 0 byte with --null; empty ones are passed over, as tar does.
// False (reported, `status` set) when the file cannot be read, at a name
// longer than a stored name may be (kMaxNameLength; its line, or with
// --null its number, told), or past kMaxListNames: read no further then.
bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status);

}  // namespace imgunpack::pack
