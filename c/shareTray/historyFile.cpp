/*
 * Stores looked-up accounts in an XML file and finds them again by prefix. AddAccountInfo,
 * RemoveAccountByName and GetNodeSet resolve the path and hand over to historyAddAccount,
 * historyRemoveAccount and historySearch. Each of these takes the lock, parses the file anew and
 * works on that tree; the first two write the whole tree back when they changed it. No document is
 * cached between calls, so the file itself is the shared state, and the lock must span the full
 * cycle from reading to saving.
 */
#include "historyFile.h"

#include "agentLog.h"
#include "historyFileInt.h"
#include "trayXml.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Dropping blank text nodes on reading lets the formatted save indent again, since libxml2 does
// not indent among text siblings.
constexpr int kReadOptions = XML_PARSE_RECOVER | XML_PARSE_NOBLANKS;
// Counted in bytes and including the two quotes, so the longest text searched for is 253 bytes.
constexpr size_t kMaxQuotedChars = 255;
constexpr size_t kMaxExpressionChars = 1023;

// Allocated once and never deleted, so the mutex stays usable while static objects are being
// destroyed at exit. It is not recursive: code that holds it must call search, not
// SearchAccountByName.
std::mutex &historyLock()
{
   static std::mutex *lock = new std::mutex;
   return *lock;
}

// When set, this replaces the path derived from the password entry for all callers of
// getHistoryFilePath.
std::optional<std::string> &pathOverride()
{
   static std::optional<std::string> path;
   return path;
}

using Hold = std::lock_guard<std::mutex>;

// XPath reports its own errors (a prefix that is not UTF-8, say) here, not on standard error.
void quietXPathError(void *, xmlErrorPtr) {}

struct XPathContextDeleter {
   void operator()(xmlXPathContext *context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter {
   void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};

const xmlChar *x(const char *text)
{
   return reinterpret_cast<const xmlChar *>(text);
}

const char *orEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

// False for any stat failure, not just for an absent file. historyAddAccount then tries to create
// the file and gives up if that fails too.
bool fileExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// xmlSaveFormatFileEnc answers the number of bytes written, or -1 on failure.
bool save(const std::string &path, xmlDocPtr doc)
{
   return xmlSaveFormatFileEnc(path.c_str(), doc, "UTF-8", 1) >= 0;
}

// Copies the text, so the result stays valid after the document is freed. An absent child gives
// none, which differs from a present but empty one.
std::optional<std::string> childText(const xmlNode *entry, const char *name)
{
   const xmlNode *child = findChildElement(entry, name);
   return child != nullptr ? std::optional<std::string>(elementText(child)) : std::nullopt;
}

// The text as an XPath string literal, or none when it holds both kinds of quote (XPath 1.0
// literals cannot escape either, and splicing such a text would change the expression).
std::optional<std::string> quoteLiteral(const char *text)
{
   const bool single = strchr(text, '\'') != nullptr;
   const bool doubled = strchr(text, '"') != nullptr;
   if (single && doubled) {
      return std::nullopt;
   }
   // A text with an apostrophe is wrapped in double quotes, as in "O'Neil"; others get single
   // quotes.
   const char quote = single ? '"' : '\'';
   return quote + std::string(text) + quote;
}

// The root name must stay equal to the first step of the expression in historySearch, or nothing
// would ever be found.
bool createEmptyFile(const std::string &path)
{
   XmlDocPtr doc(xmlNewDoc(x("1.0")));
   xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, x("ACCOUNTINFOLIST")));
   return save(path, doc.get());
}

// True when the entry's EMAIL and ACCOUNT (those it has) match the new values.
bool entryMatches(const xmlNode *entry, const char *name, const char *email, const char *account)
{
   bool same = true;
   const std::optional<std::string> oldEmail = childText(entry, "EMAIL");
   // A null new value is compared as empty text, so a stored address counts as changed when the
   // new lookup supplied none. The entry is then replaced by one without EMAIL.
   if (oldEmail && *oldEmail != orEmpty(email)) {
      LogVerbose("The information EMAIL %s of the user %s changed to %s\n", oldEmail->c_str(), name,
                 orEmpty(email));
      same = false;
   }
   const std::optional<std::string> oldAccount = childText(entry, "ACCOUNT");
   if (oldAccount && *oldAccount != orEmpty(account)) {
      LogVerbose("The information ACCOUNT of the user %s changed\n", name);
      same = false;
   }
   return same;
}

// Takes no lock itself; the caller must hold it. Only direct children are visited, and the
// comparison is exact and case-sensitive, unlike the prefix match of historySearch.
xmlNodePtr searchUnlocked(xmlNodePtr root, const char *name)
{
   for (xmlNodePtr entry = root->children; entry != nullptr; entry = entry->next) {
      if (!isElement(entry, "ACCOUNTINFO")) {
         continue;
      }
      const xmlNode *nameNode = findChildElement(entry, "NAME");
      if (nameNode != nullptr && elementText(nameNode) == name) {
         return entry;
      }
   }
   return nullptr;
}

xmlNodePtr search(xmlNodePtr root, const char *name)
{
   if (root == nullptr) {
      LogError(" The parameter rootnode can't be null in %s\n", "SearchAccountByName");
      return nullptr;
   }
   LogVerbose("The name to search is %s\n", orEmpty(name));
   xmlNodePtr found = name != nullptr ? searchUnlocked(root, name) : nullptr;
   if (found != nullptr) {
      LogVerbose("Found the node by name %s\n", name);
   } else {
      LogVerbose("Not found the node by name %s\n", orEmpty(name));
   }
   return found;
}

} // namespace

void historySetPathForTests(const char *path)
{
   pathOverride() = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
}

std::optional<std::string> getHistoryFilePath()
{
   if (pathOverride()) {
      return pathOverride();
   }
   struct passwd entry;
   struct passwd *found = nullptr;
   // sysconf may answer -1 when there is no fixed limit; 16384 bytes are used then.
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   std::string buffer(size_t(size > 0 ? size : 16384), '\0');
   // getpwuid_r returns 0 with a null result when the user simply has no entry, so both must be
   // checked. The strings in entry point into buffer, which must outlive their use below.
   if (getpwuid_r(getuid(), &entry, &buffer[0], buffer.size(), &found) != 0 || found == nullptr) {
      LogError("No password entry for uid %u while locating the history file\n",
               unsigned(getuid()));
      return std::nullopt;
   }
   // For a user "user1" with home /home/user1 this gives
   // /home/user1/.user1.collabSearchHistory.xml.
   const std::string path =
       std::string(entry.pw_dir) + "/." + entry.pw_name + ".collabSearchHistory.xml";
   LogVerbose("The directory to locate the xml file is %s\n", path.c_str());
   return path;
}

// The caller owns the node until it is linked into a tree.
xmlNodePtr newAccountInfoNode(const char *name, const char *email, const char *account)
{
   LogVerbose("The node to be generated with name:%s,email:%s, account:%s\n", orEmpty(name),
              orEmpty(email), orEmpty(account));
   xmlNodePtr entry = xmlNewNode(nullptr, x("ACCOUNTINFO"));
   const struct {
      const char *element;
      const char *text;
   } children[] = {{"NAME", name}, {"EMAIL", email}, {"ACCOUNT", account}};
   for (const auto &child : children) {
      if (child.text != nullptr) {
         // xmlNewTextChild escapes special characters, so a name such as "A & B" survives saving
         // and reading; xmlNewChild would expect them already escaped.
         xmlNewTextChild(entry, nullptr, x(child.element), x(child.text));
      }
   }
   return entry;
}

// The lock is released on return, while the pointer still refers to the caller's tree and is valid
// only as long as that tree is.
xmlNodePtr SearchAccountByName(xmlNodePtr root, const char *name)
{
   Hold hold(historyLock());
   return search(root, name);
}

void historyAddAccount(const std::string &path, const char *name, const char *email,
                       const char *account)
{
   LogVerbose("AddAccountInfo for invitee %s\n", orEmpty(name));
   if (name == nullptr) {
      return;
   }
   // Held until the save is done; otherwise two threads could read the same file and the later
   // save would drop the other's entry.
   Hold hold(historyLock());
   // A new file holds just the empty root and then takes the same parse and append path as an
   // existing one.
   if (!fileExists(path)) {
      if (!createEmptyFile(path)) {
         LogError("Failed to create file %s\n", path.c_str());
         return;
      }
      LogVerbose("XML file  %s is not existed and created it\n", path.c_str());
   }
   XmlDocPtr doc = readXmlFile(path.c_str(), kReadOptions);
   if (!doc) {
      LogError("Can't parse XML file %s\n", path.c_str());
      return;
   }
   xmlNodePtr root = xmlDocGetRootElement(doc.get());
   if (root == nullptr) {
      LogError("Error:The rootnode of the document can't be got.\n");
      return;
   }
   xmlNodePtr entry = search(root, name);
   if (entry == nullptr) {
      LogVerbose("Append the account to the xml file %s\n", path.c_str());
      xmlAddChild(root, newAccountInfoNode(name, email, account));
      if (!save(path, doc.get())) {
         LogError("Failed to save file %s\n", path.c_str());
      }
      return;
   }
   LogVerbose("The account %s has been in the xml file already.\n", name);
   if (entryMatches(entry, name, email, account)) {
      LogVerbose("No need to append the existed account information\n");
      return;
   }
   LogVerbose("Replace the old node with new one\n");
   // xmlReplaceNode puts the new entry in the old one's place, keeping the file order, and returns
   // the old node unlinked. The document no longer owns that node, so it must be freed here.
   xmlFreeNode(xmlReplaceNode(entry, newAccountInfoNode(name, email, account)));
   if (!save(path, doc.get())) {
      LogError(" Failed to save file %s\n", path.c_str());
   }
}

void historyRemoveAccount(const std::string &path, const char *name)
{
   if (name == nullptr) {
      LogError("parameter name to be removed can't be null                in %s\n",
               "RemoveAccountByName");
      return;
   }
   Hold hold(historyLock());
   if (!fileExists(path)) {
      LogVerbose("the file %s is not existed,can't remove %s\n", path.c_str(), name);
      return;
   }
   XmlDocPtr doc = readXmlFile(path.c_str(), kReadOptions);
   if (!doc) {
      LogError("Can't parse XML file\n");
      return;
   }
   xmlNodePtr root = xmlDocGetRootElement(doc.get());
   if (root == nullptr) {
      LogError("Can't get the root node of the XML file in %s\n", "RemoveAccountByName");
      return;
   }
   xmlNodePtr entry = search(root, name);
   if (entry == nullptr) {
      LogVerbose("The account to be removed %s is not existed\n.", name);
      return;
   }
   LogVerbose("The account to be removed founded\n");
   // Must precede xmlFreeNode, which does not detach the node: its parent and siblings would keep
   // pointing to freed memory when the tree is saved.
   xmlUnlinkNode(entry);
   xmlFreeNode(entry);
   if (save(path, doc.get())) {
      LogVerbose("Saved file %s", path.c_str());
   } else {
      LogError("Failed to save file %s\n", path.c_str());
   }
}

std::vector<HistoryMatch> historySearch(const std::string &path, const char *text)
{
   std::vector<HistoryMatch> matches;
   LogVerbose("Search XML file with xpath %s in %s\n", orEmpty(text), "GetNodeSet");
   if (text == nullptr) {
      LogError("The parameter xpath can't be NULL\n");
      return matches;
   }
   Hold hold(historyLock());
   if (!fileExists(path)) {
      LogVerbose("The file %s is not existed in %s\n", path.c_str(), "GetNodeSet");
      return matches;
   }
   // The text becomes part of the expression, so it must be quoted before splicing. An empty text
   // is valid and matches each entry that has a NAME, EMAIL or ACCOUNT, since every string starts
   // with the empty one.
   const std::optional<std::string> literal = quoteLiteral(text);
   if (!literal || literal->size() > kMaxQuotedChars) {
      LogError("Not searching for a text with both quotes or over %zu characters\n",
               kMaxQuotedChars - 2);
      return matches;
   }
   LogVerbose("strToSearch is %s\n", literal->c_str());
   const std::string &q = *literal;
   // The three tests are joined by "or" inside one predicate, so an entry matching in several
   // fields is still returned once.
   const std::string expr = "/ACCOUNTINFOLIST/ACCOUNTINFO[./NAME[starts-with(.," + q +
                            ")] \t       or ./EMAIL[starts-with(.," + q +
                            ")] or ./ACCOUNT[starts-with(.," + q + ")]]";
   if (expr.size() > kMaxExpressionChars) {
      return matches;
   }
   LogVerbose("expr is %s\n", expr.c_str());
   XmlDocPtr doc = readXmlFile(path.c_str(), kReadOptions);
   if (!doc) {
      LogError("No result\n");
      return matches;
   }
   // Context and result refer to nodes of doc. Declared after it, they are destroyed first on
   // every return path.
   std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(xmlXPathNewContext(doc.get()));
   if (context) {
      context->error = quietXPathError;
   }
   std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
       context ? xmlXPathEvalExpression(x(expr.c_str()), context.get()) : nullptr);
   // The node set can be null as well as empty when nothing matches, so the pointer is tested
   // before nodeNr is read.
   if (!result || result->nodesetval == nullptr || result->nodesetval->nodeNr == 0) {
      LogError("No result\n");
      return matches;
   }
   const xmlNodeSet *nodes = result->nodesetval;
   LogVerbose("The number of node got is %d\n", nodes->nodeNr);
   matches.reserve(size_t(nodes->nodeNr));
   for (int i = 0; i < nodes->nodeNr; i++) {
      // The fields are copied out of the tree because doc goes away when the function returns.
      HistoryMatch match{childText(nodes->nodeTab[i], "NAME"),
                         childText(nodes->nodeTab[i], "EMAIL"),
                         childText(nodes->nodeTab[i], "ACCOUNT")};
      LogVerbose("The matched node with name: %s\n", match.name ? match.name->c_str() : "");
      LogVerbose("The matched node with email: %s\n", match.email ? match.email->c_str() : "");
      LogVerbose("The matched node with account:%s\n", match.account ? match.account->c_str() : "");
      matches.push_back(std::move(match));
   }
   return matches;
}

void AddAccountInfo(const char *name, const char *email, const char *account)
{
   const std::optional<std::string> path = getHistoryFilePath();
   if (!path) {
      LogError("The filename to be appended to can't be null in %s\n", "AddAccountInfo");
      return;
   }
   historyAddAccount(*path, name, email, account);
}

void RemoveAccountByName(const char *name)
{
   const std::optional<std::string> path = getHistoryFilePath();
   if (path) {
      historyRemoveAccount(*path, name);
   }
}

// Without a password entry the answer is an empty list, the same as for no match.
std::vector<HistoryMatch> GetNodeSet(const char *text)
{
   const std::optional<std::string> path = getHistoryFilePath();
   return path ? historySearch(*path, text) : std::vector<HistoryMatch>();
}
