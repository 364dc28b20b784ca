// What a StartProcess request hands the program it starts, read one way by both of its readers:
// the desktop manager (from the agent's XML document) and the session launcher (from the JSON
// text the manager made of it). The arguments are the texts of the child elements of
// "ProcessParams", the environment one "name=value" entry per child element of "DesktopEnvs",
// both in document order.
//
// Only an element's own text counts: attributes ("<xmlattr>") and comments ("<xmlcomment>") are
// no children; a child with elements or attributes of its own has no text to carry, and a text
// or name with a NUL byte (or a name with '=') cannot reach a program unchanged: the request is
// then invalid.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

struct StartProcessTexts {
   std::vector<std::string> arguments;
   std::vector<std::string> environment;

   bool operator==(const StartProcessTexts &other) const
   {
      return arguments == other.arguments && environment == other.environment;
   }
};

// start: the "StartProcess" element. Throws boost::property_tree::ptree_bad_data naming what is
// not plain text.
StartProcessTexts ReadStartProcessTexts(const boost::property_tree::ptree &start);
