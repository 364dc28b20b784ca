// Where a request text must stop in the log: at the first member that names a password, in any
// case and in any place. The agent's XML documents carry secrets as elements (<password>,
// <Password>, <ns:PASSWORD/>) or attributes (password="..."); their JSON copies for the session
// launcher as keys ("Password": ...). A "password" that is only a value (<type>password</type>)
// is no name and does not cut.
#pragma once

#include <cstddef>
#include <string>

// The offset at which the text must be cut for the log: the '<' of the XML tag that names a
// password, or the quote that opens a JSON key naming one; npos when nothing names one.
size_t secretCutOffset(const std::string &text);

// The text up to that offset followed by "......", or the whole text.
std::string textForLog(const std::string &text);
