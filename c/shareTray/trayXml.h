// The libxml2 pieces that the tray's messages and history file share: owned documents, reading
// outside input with the safe options, and the text of an element's own text children.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>

struct XmlDocDeleter {
   void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Parses a document from memory or from a file with the extra options (XML_PARSE_NOBLANKS,
// XML_PARSE_RECOVER) besides no network access, no entity substitution and no error output.
// Null when nothing could be read or the document carries a document type (an internal subset
// would let a small input expand into a large text).
XmlDocPtr readXmlMemory(const char *data, size_t length, int extraOptions);
XmlDocPtr readXmlFile(const char *path, int extraOptions);

// True when node is an element of exactly that name.
bool isElement(const xmlNode *node, const char *name);
// The first element child, or null.
xmlNodePtr firstElementChild(const xmlNode *node);
// The first element child of that name, or null.
xmlNodePtr findChildElement(const xmlNode *node, const char *name);
// The element's own text and CDATA children joined; empty when it has none.
std::string elementText(const xmlNode *element);
