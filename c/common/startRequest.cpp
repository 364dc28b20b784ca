#include "startRequest.h"

namespace pt = boost::property_tree;

namespace {

bool IsMarkup(const std::string &name)
{
   return name == "<xmlattr>" || name == "<xmlcomment>";
}

[[noreturn]] void Refuse(const std::string &what, const std::string &name)
{
   throw pt::ptree_bad_data(what + " is not plain text", name);
}

// The plain-text children of the element at name, in order, as (name, text) pairs.
std::vector<std::pair<std::string, std::string>> TextChildren(const pt::ptree &start,
                                                              const char *name)
{
   std::vector<std::pair<std::string, std::string>> texts;
   const auto element = start.get_child_optional(name);
   if (!element) {
      return texts;
   }
   for (const auto &child : *element) {
      if (IsMarkup(child.first)) {
         continue;
      }
      const std::string where = std::string(name) + "." + child.first;
      if (!child.second.empty()) {
         Refuse(where, child.second.begin()->first);
      }
      if (child.second.data().find('\0') != std::string::npos ||
          child.first.find('\0') != std::string::npos) {
         Refuse(where, "a NUL byte");
      }
      texts.emplace_back(child.first, child.second.data());
   }
   return texts;
}

} // namespace

StartProcessTexts ReadStartProcessTexts(const pt::ptree &start)
{
   StartProcessTexts texts;
   for (auto &param : TextChildren(start, "ProcessParams")) {
      texts.arguments.push_back(std::move(param.second));
   }
   for (auto &variable : TextChildren(start, "DesktopEnvs")) {
      if (variable.first.empty() || variable.first.find('=') != std::string::npos) {
         Refuse("DesktopEnvs." + variable.first, "the name");
      }
      texts.environment.push_back(variable.first + "=" + variable.second);
   }
   return texts;
}
