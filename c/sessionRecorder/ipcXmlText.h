// Text helpers of the recorder's XML conversation with the agent: value conversions, the quote
// restoration of session information, a nesting bound checked before a document is read, and
// the masked form of a document for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace ipcxml {

// The whole text as a number of the type, white space around it allowed, a sign only for the
// signed type; false for anything else or a value out of range.
bool ParseUint32(const std::string &text, uint32_t &value);
bool ParseUint64(const std::string &text, uint64_t &value);
bool ParseInt32(const std::string &text, int32_t &value);

// Every "&quot;" (left to right, no overlap) replaced by a double quote.
std::string RestoreQuotes(const std::string &text);

// Whether no element of the document lies deeper than maxDepth. Counts every "<" that opens a
// tag outside "<?", "<!" and "</" as a level, so a document that passes is within the bound.
bool NestingWithin(const std::string &document, int maxDepth);

// A JSON text for a log line: compact, with the value of every "password" member masked; a
// text that does not parse is masked by its "password": keys alone.
std::string RedactJsonForLog(const std::string &json);

// Session information for a log line, in its quoted form ('"' written "&quot;"), with the
// value of every "password" member masked.
std::string RedactSessionInfo(const std::string &raw);

// The document for a log line: every vauth attribute value shortened to its first 6 characters
// and "*****", and the password values of every sessioninfo attribute's JSON masked.
std::string MaskForLog(const std::string &document);

} // namespace ipcxml
