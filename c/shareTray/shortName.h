// The initials that stand for a user in the tray's invitee boxes and history pop-up.
#pragma once

#include <optional>
#include <string>

// The first character of each of the first three words (words are separated by blanks), ASCII
// letters upper-cased, other characters copied whole. None, logged, for a null name and for text
// that is not UTF-8 where a character is taken (a stray continuation byte, a lead byte of 0xF8
// and above, an overlong or cut-off character).
std::optional<std::string> shortNameInitials(const char *name);
