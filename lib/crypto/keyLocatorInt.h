// Internal shape of key-locator nodes and helpers shared by the locator sources.
#pragma once

#include "keyLocator.h"

#include <string>

struct KeyLocator {
   KeyLocator *prev;
   KeyLocator *next;
   KeyLocator *owner; // the list this node is linked into, or null
   KeyLocatorType type;
   CryptoKey *key;              // rawkey
   KeyLocatorIndirect indirect; // types 3 to 7
   KeyLocator *first;           // list
   KeyLocator *last;            // list
   KeyLocatorPair pair;         // pair
};

// A zeroed node of the type, or null.
KeyLocator *keyLocatorNew(KeyLocatorType type);

// A fresh unique id (Base64 of 8 random bytes), or null.
char *keyLocatorNewUniqueId();

// The current export password of raw and cached keys.
std::string keyLocatorExportPassword();

bool keyLocatorCacheable(KeyLocatorType type);
