/*
 * Joins the user's language names into one colon-separated list and exports it as LANGUAGE, which
 * gettext consults when it looks up a translation.
 */
#include "languageList.h"

#include <glib.h>

#include <cstdlib>
#include <strings.h>

std::string languageListValue(const char *const *names)
{
   std::string value;
   bool englishSeen = false;
   for (const char *const *name = names; name != nullptr && *name != nullptr; name++) {
      // The pointer test keeps the separator even when the first entry was an empty string.
      if (!value.empty() || name != names) {
         value += ":";
      }
      if (!englishSeen && strncasecmp(*name, "en", 2) == 0) {
         englishSeen = true;
         value += "C:";
      }
      value += *name;
   }
   return value;
}

void setupLanguageList()
{
   setenv("LANGUAGE", languageListValue(g_get_language_names()).c_str(), 1);
}
