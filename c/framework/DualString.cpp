// Narrow and wide forms of one text.

#include "DualString.h"

#include "StringUtils.h"

#include <cstdlib>
#include <cstring>

namespace {

wchar_t kEmptyWide[] = L"";
char kEmptyNarrow[] = "";

} // namespace

void DualString::Clear()
{
   if (ownsWide_) {
      free(wide_);
   }
   if (ownsNarrow_) {
      free(narrow_);
   }
   wide_ = nullptr;
   narrow_ = nullptr;
   ownsWide_ = false;
   ownsNarrow_ = false;
}

void DualString::SetWide(wchar_t *text, bool owns)
{
   Clear();
   wide_ = text != nullptr ? text : kEmptyWide;
   ownsWide_ = text != nullptr && owns;
}

void DualString::SetWideCopy(const wchar_t *text)
{
   if (text == nullptr) {
      SetWide(nullptr, false);
   } else {
      SetWide(wcsdup(text), true);
   }
}

void DualString::SetNarrow(char *text, bool owns)
{
   Clear();
   narrow_ = text != nullptr ? text : kEmptyNarrow;
   ownsNarrow_ = text != nullptr && owns;
}

void DualString::SetNarrowCopy(const char *text)
{
   if (text == nullptr) {
      SetNarrow(nullptr, false);
   } else {
      SetNarrow(strdup(text), true);
   }
}

void DualString::Assign(const DualString &other)
{
   if (&other == this) {
      return;
   }
   if (other.wide_ != nullptr) {
      SetWideCopy(other.wide_);
   } else if (other.narrow_ != nullptr) {
      SetNarrowCopy(other.narrow_);
   } else {
      SetNarrow(nullptr, false);
   }
}

const wchar_t *DualString::GetWide()
{
   if (wide_ == nullptr && narrow_ != nullptr) {
      wchar_t *wide = nullptr;
      if (StringUtils::ConvertToWide(narrow_, &wide) == StringUtils::kConvertOk) {
         wide_ = wide;
         ownsWide_ = true;
      }
   }
   return wide_;
}

const char *DualString::GetNarrow()
{
   if (narrow_ == nullptr && wide_ != nullptr) {
      char *narrow = nullptr;
      if (StringUtils::ConvertToMultiByte(wide_, &narrow) == StringUtils::kConvertOk) {
         narrow_ = narrow;
         ownsNarrow_ = true;
      }
   }
   return narrow_;
}
