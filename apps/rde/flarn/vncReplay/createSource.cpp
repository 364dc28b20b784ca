// Replay source selection.

#include "vncr/createSource.h"

#include "vncr/noiseSource.h"
#include "vncr/packagedSource.h"
#include "vncr/unpackagedSource.h"

namespace vncr {

namespace {

// Looks up the creator for a source type in a table that CreateSource scans from the top, so
// supporting another type takes one more row.
struct SourceKind {
   const char *sourceType;
   std::shared_ptr<Source> (*create)(const Metadata &);
};

const SourceKind kSourceKinds[] = {
    {"packaged", [](const Metadata &m) { return CreatePackagedSource(m); }},
    {"unpackaged", [](const Metadata &m) { return CreateUnpackagedSource(m); }},
    {"noise", [](const Metadata &m) { return CreateNoiseSource(m); }},
};

} // namespace

std::shared_ptr<Source> CreateSource(const Metadata &metadata)
{
   for (const SourceKind &kind : kSourceKinds) {
      // sourceType is a std::string, so this compares characters, not pointers; an empty type
      // matches no row.
      if (metadata.sourceType == kind.sourceType) {
         return kind.create(metadata);
      }
   }
   return nullptr;
}

} // namespace vncr
