// A typed view of one RPC message of the channel plug-in service: adds parameters and return
// values of scalar, string and blob types to the message and reads them back as variants, through
// the service's channel context and variant interfaces. Borrows the tables and the message.
#pragma once

#include "znxService.h"

#include <cstdint>
#include <string>

class ZNXServiceCommand {
 public:
   ZNXServiceCommand(void *const *contextInterface, void *const *variantInterface, void *message)
       : context_(contextInterface), variant_(variantInterface), message_(message)
   {
   }
   virtual ~ZNXServiceCommand() = default;

   bool AddParam(char value);
   bool AddParam(short value);
   bool AddParam(unsigned short value);
   bool AddParam(int32_t value);
   bool AddParam(uint32_t value);
   bool AddParam(int64_t value);
   bool AddParam(uint64_t value);
   bool AddParam(float value);
   bool AddParam(double value);
   bool AddParam(const char *value);
   bool AddParam(const ZNX_RPC_BLOB *value);
   bool AddNamedParam(char value, const std::string &name);
   bool AddNamedParam(short value, const std::string &name);
   bool AddNamedParam(unsigned short value, const std::string &name);
   bool AddNamedParam(int32_t value, const std::string &name);
   bool AddNamedParam(uint32_t value, const std::string &name);
   bool AddNamedParam(int64_t value, const std::string &name);
   bool AddNamedParam(uint64_t value, const std::string &name);
   bool AddNamedParam(float value, const std::string &name);
   bool AddNamedParam(double value, const std::string &name);
   bool AddNamedParam(const char *value, const std::string &name);
   bool AddNamedParam(const ZNX_RPC_BLOB *value, const std::string &name);
   bool AppendReturnVal(char value);
   bool AppendReturnVal(short value);
   bool AppendReturnVal(unsigned short value);
   bool AppendReturnVal(int32_t value);
   bool AppendReturnVal(uint32_t value);
   bool AppendReturnVal(int64_t value);
   bool AppendReturnVal(uint64_t value);
   bool AppendReturnVal(float value);
   bool AppendReturnVal(double value);
   bool AppendReturnVal(const char *value);
   bool AppendReturnVal(const ZNX_RPC_BLOB *value);

   // Index in 0 .. count - 1 (a negative one is refused without asking the service).
   bool GetParam(int index, ZNX_RPC_VARIANT *value);
   bool GetNamedParam(int index, std::string &name, ZNX_RPC_VARIANT *value);
   bool GetReturnVal(int index, ZNX_RPC_VARIANT *value);
   int GetParamCount();
   int GetReturnValCount();
   // Slots 2 and 3 of the channel context interface with the message and one argument.
   int64_t ContextSlot2(uint64_t argument);
   bool ContextSlot3(uint64_t argument);

 private:
   enum Family { kParam, kNamedParam, kReturnVal };
   // One adder: init a variant, set it with the type's slot, append it, clear it.
   template <class T>
   bool Add(Family family, int typeSlot, T value, const std::string *name, const char *function);
   bool Read(int count, int index, const char *function);

   void *const *context_;
   void *const *variant_;
   void *message_;
};
