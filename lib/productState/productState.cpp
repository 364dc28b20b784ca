// The product state's cells, setters, getters and derived texts.

#include "productState.h"
#include "productStateInt.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <string>

using productState::Cell;

namespace {

constexpr const char kBuiltInName[] = "Velkor Orbagent";
// The build's version and build number, the same for every program of the tree; a program's own
// ProductState_Set takes precedence.
constexpr const char kDefaultVersion[] = VLK_PRODUCT_VERSION;
constexpr uint32_t kDefaultBuildNumber = VLK_PRODUCT_BUILD_NUMBER;
// An experimental build's version text, whose major number is 17.
constexpr const char kExpVersion[] = "e.x.p";
constexpr const char kRegistryPathFormat[] = "SOFTWARE\\Velkor, Inc.\\%s";
constexpr size_t kBuildTextBytes = 24;
constexpr unsigned kExpMajor = 17;

struct VersionNumbers {
   unsigned major;
   unsigned minor;
   unsigned patch;
};

struct HelpPair {
   uint32_t product;
   bool hasText;
   std::string text;
};

Cell<uint64_t> productCell;
Cell<std::string> nameCell;
Cell<std::string> versionCell;
Cell<uint64_t> capabilitiesCell;
Cell<std::string> configNameCell;
Cell<std::string> bundleCell;
Cell<HelpPair> helpCell;
Cell<std::string> buildTextCell;
Cell<std::string> fullVersionCell;
Cell<std::string> registryPathCell;
Cell<VersionNumbers> versionNumbersCell;

std::atomic<uint32_t> buildNumber{kDefaultBuildNumber};
std::atomic<bool> stateSet{false};

void setText(Cell<std::string> &cell, const char *text)
{
   if (text != nullptr && cell.get() == nullptr) {
      cell.set(new std::string(text));
   }
}

std::string registryPathFor(const char *name)
{
   int len = snprintf(nullptr, 0, kRegistryPathFormat, name);
   std::string path(static_cast<size_t>(len), '\0');
   snprintf(&path[0], path.size() + 1, kRegistryPathFormat, name);
   return path;
}

} // namespace

extern "C" {

bool ProductState_Set(uint32_t product, const char *name, const char *version, uint32_t buildNum,
                      uint64_t capabilities, const char *bundleIdentifier)
{
   if (stateSet.load(std::memory_order_acquire)) {
      return true;
   }
   ProductState_SetProduct(product);
   setText(nameCell, name);
   setText(versionCell, version);
   if (capabilitiesCell.get() == nullptr) {
      capabilitiesCell.set(new uint64_t(capabilities));
   }
   setText(bundleCell, bundleIdentifier);
   buildNumber.store(buildNum, std::memory_order_relaxed);
   stateSet.store(true, std::memory_order_release);
   return true;
}

void ProductState_SetProduct(uint64_t product)
{
   if (productCell.get() == nullptr) {
      productCell.set(new uint64_t(product));
   }
}

void ProductState_SetName(const char *name)
{
   setText(nameCell, name);
}

void ProductState_SetConfigName(const char *configName)
{
   setText(configNameCell, configName);
}

void ProductState_SetHelp(uint32_t helpProduct, const char *helpVersion)
{
   if (helpCell.get() == nullptr) {
      helpCell.set(new HelpPair{helpProduct, helpVersion != nullptr,
                                helpVersion != nullptr ? helpVersion : ""});
   }
}

uint32_t ProductState_GetProduct(void)
{
   const uint64_t *p = productCell.get();
   uint32_t product = p != nullptr ? static_cast<uint32_t>(*p) : 0;
   return product != 0 ? product : 1;
}

bool ProductState_IsProduct(uint32_t product)
{
   return (ProductState_GetProduct() & product) != 0;
}

const char *ProductState_GetName(void)
{
   const std::string *name = nameCell.get();
   return name != nullptr ? name->c_str() : kBuiltInName;
}

const char *ProductState_GetVersion(void)
{
   const std::string *version = versionCell.get();
   return version != nullptr ? version->c_str() : kDefaultVersion;
}

uint32_t ProductState_GetBuildNumber(void)
{
   return buildNumber.load(std::memory_order_relaxed);
}

const char *ProductState_GetBuildNumberString(void)
{
   if (buildTextCell.get() == nullptr) {
      char buf[kBuildTextBytes];
      uint32_t n = ProductState_GetBuildNumber();
      if (n != 0) {
         snprintf(buf, sizeof buf, "build-%u", n);
      } else {
         snprintf(buf, sizeof buf, "build-%05u", n);
      }
      buildTextCell.set(new std::string(buf));
   }
   return buildTextCell.get()->c_str();
}

uint64_t ProductState_GetCapabilities(void)
{
   const uint64_t *caps = capabilitiesCell.get();
   return caps != nullptr ? *caps : 0;
}

const char *ProductState_GetConfigName(void)
{
   const std::string *configName = configNameCell.get();
   return configName != nullptr ? configName->c_str() : ProductState_GetName();
}

const char *ProductState_GetBundleIdentifier(void)
{
   const std::string *bundle = bundleCell.get();
   return bundle != nullptr ? bundle->c_str() : "";
}

const char *ProductState_GetFullVersion(void)
{
   if (fullVersionCell.get() == nullptr) {
      fullVersionCell.set(new std::string(std::string(ProductState_GetVersion()) + " " +
                                          ProductState_GetBuildNumberString()));
   }
   return fullVersionCell.get()->c_str();
}

void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor, unsigned int *patch)
{
   if (versionNumbersCell.get() == nullptr) {
      const char *version = ProductState_GetVersion();
      VersionNumbers v = {0, 0, 0};
      if (strcmp(version, kExpVersion) == 0) {
         v.major = kExpMajor;
      } else {
         sscanf(version, "%u.%u.%u", &v.major, &v.minor, &v.patch);
      }
      versionNumbersCell.set(new VersionNumbers(v));
   }
   const VersionNumbers *v = versionNumbersCell.get();
   if (major != nullptr) {
      *major = v->major;
   }
   if (minor != nullptr) {
      *minor = v->minor;
   }
   if (patch != nullptr) {
      *patch = v->patch;
   }
}

const char *ProductState_GetCompilationOption(void)
{
   return "Release";
}

char *ProductState_GetRegistryPathForProduct(const char *productName)
{
   return Util_SafeStrdup(registryPathFor(productName).c_str());
}

const char *ProductState_GetRegistryPath(void)
{
   if (registryPathCell.get() == nullptr) {
      registryPathCell.set(new std::string(registryPathFor(ProductState_GetName())));
   }
   return registryPathCell.get()->c_str();
}

const char *ProductState_GetHelp(uint32_t *helpProduct, const char **helpText)
{
   const HelpPair *help = helpCell.get();
   const char *text =
       help != nullptr && help->hasText ? help->text.c_str() : ProductState_GetVersion();
   if (helpProduct != nullptr) {
      *helpProduct =
          help != nullptr && help->product != 0 ? help->product : ProductState_GetProduct();
   }
   if (helpText != nullptr) {
      *helpText = text;
   }
   return text;
}

} // extern "C"
