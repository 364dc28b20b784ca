#include "pipeRequest.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

std::string requestJson(const boost::property_tree::ptree &document)
{
   std::ostringstream out;
   boost::property_tree::write_json(out, document, false);
   return out.str();
}
