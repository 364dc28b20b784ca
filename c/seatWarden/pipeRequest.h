// The payload of a request frame from seatWarden to a session launcher: the agent's XML request
// document, read into a property tree by the XML reader, written back as compact JSON. Both ends
// rely on its form: the root member "Request"; XML attributes as the string members of an
// element's "<xmlattr>" object; one member per child element in document order (repeated names
// stay repeated); every leaf a string; every '/' written as "\/"; a newline at the end. Frames
// hold 1 to 8192 bytes.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

// The JSON text of a request document. Throws boost::property_tree::json_parser_error when an
// element has both text and child elements, which JSON cannot carry, or when the text would not
// read back as the same document.
std::string requestJson(const boost::property_tree::ptree &document);
