/*
 * Parses XML from memory or a file under restrictive options, rejects documents that carry a
 * document type, and offers small lookups over the resulting tree. The node pointers returned by
 * the lookups belong to the document and are valid only while its XmlDocPtr lives.
 */
#include "trayXml.h"

#include <libxml/parser.h>

#include <climits>
#include <cstring>

namespace {

// NOENT, DTDLOAD and HUGE stay off: entities remain references and sizes keep libxml2's limits.
constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

XmlDocPtr refuseDocumentTypes(xmlDocPtr doc)
{
   // Takes ownership at once, so a refused document is freed here; a failed parse passes through
   // as null.
   XmlDocPtr owned(doc);
   if (owned && (owned->intSubset != nullptr || owned->extSubset != nullptr)) {
      owned.reset();
   }
   return owned;
}

} // namespace

XmlDocPtr readXmlMemory(const char *data, size_t length, int extraOptions)
{
   // The parser takes an int length; a larger size would be cut by the conversion.
   if (data == nullptr || length > size_t(INT_MAX)) {
      return nullptr;
   }
   return refuseDocumentTypes(
       xmlReadMemory(data, int(length), nullptr, nullptr, kSafeOptions | extraOptions));
}

XmlDocPtr readXmlFile(const char *path, int extraOptions)
{
   return refuseDocumentTypes(xmlReadFile(path, nullptr, kSafeOptions | extraOptions));
}

bool isElement(const xmlNode *node, const char *name)
{
   return node != nullptr && node->type == XML_ELEMENT_NODE &&
          strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

xmlNodePtr firstElementChild(const xmlNode *node)
{
   // Skips text, such as the blanks between tags, and comments.
   for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) {
         return child;
      }
   }
   return nullptr;
}

xmlNodePtr findChildElement(const xmlNode *node, const char *name)
{
   for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
      if (isElement(child, name)) {
         return child;
      }
   }
   return nullptr;
}

std::string elementText(const xmlNode *element)
{
   std::string text;
   for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      // Nested elements and entity references add nothing: text "a", a child element holding "b"
      // and text "c" give "ac".
      if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
          child->content != nullptr) {
         text += reinterpret_cast<const char *>(child->content);
      }
   }
   return text;
}
