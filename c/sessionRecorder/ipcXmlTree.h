// Attribute look-ups in a document's property tree, as "<root>.<xmlattr>.<name>" paths read
// them but without building a path for every look-up.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace ipcxml {

// The attribute's text; throws boost::property_tree::ptree_bad_path when the root element, its
// attributes or the attribute is missing.
inline const std::string &Attribute(const boost::property_tree::ptree &tree,
                                    const std::string &root, const char *name)
{
   using boost::property_tree::ptree;
   const auto element = tree.find(root);
   if (element != tree.not_found()) {
      const ptree &node = element->second;
      const auto attributes = node.find("<xmlattr>");
      if (attributes != node.not_found()) {
         const ptree &attrs = attributes->second;
         const auto value = attrs.find(name);
         if (value != attrs.not_found()) {
            return value->second.data();
         }
      }
   }
   throw boost::property_tree::ptree_bad_path(
       "No such attribute", boost::property_tree::ptree::path_type(root + ".<xmlattr>." + name));
}

} // namespace ipcxml
