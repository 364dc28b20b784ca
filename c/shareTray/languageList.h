// The translation fall-back: English always takes the untranslated texts before any English
// catalogue.
#pragma once

#include <string>

// The user's ordered language list (null-terminated) joined with ":", its first entry whose
// lower-cased form begins with "en" written as "C:" followed by the entry; so de, en_US, en
// gives "de:C:en_US:en".
std::string languageListValue(const char *const *names);

// Sets LANGUAGE (overwriting) from GLib's language list of the environment.
void setupLanguageList();
