// Internal seam of the preference store.
#pragma once

// Prefixes every layer file path (and the library directory) with root; null restores the real
// file system. Takes effect at the next build of the store. For tests, before Preference_Init.
void PreferenceSetRoot(const char *root);
