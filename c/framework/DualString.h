// One text kept in narrow (current locale) and wide form, each converted from the other on first
// use. Not shared between threads.
#pragma once

#include <cwchar>

class DualString {
 public:
   DualString() = default;
   ~DualString() { Clear(); }
   DualString(const DualString &) = delete;
   DualString &operator=(const DualString &) = delete;

   // Frees the owned forms; both become null.
   void Clear();
   // Stores the text (owned: freed here on change); null stores an empty text, not owned.
   void SetWide(wchar_t *text, bool owns);
   void SetWideCopy(const wchar_t *text);
   void SetNarrow(char *text, bool owns);
   void SetNarrowCopy(const char *text);
   // Copies other's wide form, else its narrow form, else an empty narrow text.
   void Assign(const DualString &other);
   // The form, converted from the other one when missing; null when there is neither or the
   // conversion fails.
   const wchar_t *GetWide();
   const char *GetNarrow();

 private:
   wchar_t *wide_ = nullptr;
   bool ownsWide_ = false;
   char *narrow_ = nullptr;
   bool ownsNarrow_ = false;
};
