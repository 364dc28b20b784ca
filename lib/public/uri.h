/*
 * URL parsing and percent-decoding. A URI_Info owns a copy of the URL text, which parsing cuts
 * into pieces in place; its part pointers point into that copy and are null when absent. A record
 * may hold a password in clear: never log one.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct URI_Info {
   char *text;     /* the owned, modifiable copy of the URL */
   char *scheme;   /* text before the first ":" when it is a scheme */
   char *user;     /* user name of the authority */
   char *password; /* password of the authority */
   char *host;     /* host name, without the brackets of an IPv6 literal */
   char *port;     /* port text */
   char *path;     /* after the authority up to "?" or "#"; never null once parsed */
   char *query;    /* after the first "?" */
   char *fragment; /* after the first "#" */
   bool ipv6;      /* the host was written in brackets */
} URI_Info;

/* URI_Decode results. */
#define URI_DECODE_OK 0
#define URI_DECODE_BAD_ESCAPE 1
#define URI_DECODE_NUL 2
#define URI_DECODE_BAD_UTF8 3

/* Stores a copy of url and clears every part. */
VLK_EXPORT void URI_InfoInit(URI_Info *info, const char *url);
/* Takes ownership of url (malloc'ed) and clears every part. */
VLK_EXPORT void URI_InfoInitNoCopy(URI_Info *info, char *url);
/* Frees the text; the record is cleared. */
VLK_EXPORT void URI_InfoRelease(URI_Info *info);
/*
 * Splits the text into scheme, authority (user, password, host, port), path, query and fragment.
 * A host name followed by ":" and a port number has no scheme.
 */
VLK_EXPORT void URI_ParseURL(URI_Info *info);
/* Parses the whole text as an authority: [user[:password]@]host[:port], host maybe [IPv6]. */
VLK_EXPORT void URI_ParseNetLoc(URI_Info *info);
/* URI_ParseURL, then percent-decodes user, password, host, port and path; false on a bad one. */
VLK_EXPORT bool URI_ParseAndDecodeURL(URI_Info *info);
/*
 * Percent-decodes in place. A bad escape or one that decodes to NUL ends the string where it
 * stands (URI_DECODE_BAD_ESCAPE, URI_DECODE_NUL); a decoded part that is not UTF-8 gives
 * URI_DECODE_BAD_UTF8. Text without "%" and null give URI_DECODE_OK.
 */
VLK_EXPORT int URI_URLDecode(char *string);

/* Called for each option with its decoded name and value (null without "="). */
typedef bool (*URI_FragmentOptionCallback)(const char *name, const char *value, void *clientData);
/*
 * Splits text at "&" into name=value options and calls cb for each; true when every option was
 * decoded and cb accepted it.
 */
VLK_EXPORT bool URI_ForEachFragmentOption(const char *text, URI_FragmentOptionCallback cb,
                                          void *clientData);
/* "21", "22", "23", "80" or "443" for ftp, ssh, telnet, http and https in any case; else null. */
VLK_EXPORT const char *URI_GetDefaultPort(const char *scheme);

VLK_EXTERN_C_END
