#include "pipeRequest.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

std::string requestJson(const boost::property_tree::ptree &document)
{
   std::ostringstream out;
   boost::property_tree::write_json(out, document, false);
   // The launcher reads the text back: what it would read must be the document itself.
   boost::property_tree::ptree readBack;
   std::istringstream in(out.str());
   boost::property_tree::read_json(in, readBack);
   if (readBack != document) {
      throw boost::property_tree::json_parser_error("the request would not read back the same",
                                                    "", 0);
   }
   return out.str();
}
