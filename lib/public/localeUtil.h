/*
 * The user's locale: the locale name of a category, the interface language as one of the codes
 * that have message catalogs, and error texts in the user's language.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * The user's locale name for the category (LC_*), new; null for "C", "POSIX" or on failure.
 * Changes the process locale for a moment: for start-up or a single thread.
 */
VLK_EXPORT char *LocaleGetLocaleForCategory(int category);

/*
 * The user's message language as a catalog code ("de", "pt_BR", "zh_TW", ...), new; null for
 * "C", "POSIX" or a locale without a catalog.
 */
VLK_EXPORT char *Locale_GetUserLanguage(void);

/* LocaleGetLocaleForCategory(LC_NUMERIC). */
VLK_EXPORT char *Locale_GetUserNumericLocale(void);

/* The text of errorNumber in the language of the user's environment, new. */
VLK_EXPORT char *Locale_Errno2LocalString(int errorNumber);

VLK_EXTERN_C_END
