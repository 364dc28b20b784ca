// cups-vlk's lines for the scheduler on standard error. The scheduler reads them line by line
// and acts on their prefixes ("ERROR:", "STATE:", "ATTR:", "PPD:", ...), and the job's texts
// (title, user, options, arguments) come from whoever submitted the job: a newline in a title
// would start a forged line. Every control character of a formatted message except its final
// newline is therefore written as '?'.
#pragma once

#include <string>

// Formats the message and writes it to standard error in one piece, control characters
// replaced as above.
void BackendLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// text with every control character (below 0x20, and 0x7f) replaced by '?'; a final newline
// too unless keepFinalNewline.
std::string BackendPrintable(const std::string &text, bool keepFinalNewline);
