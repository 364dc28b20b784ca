// The payload codec between the two WebSockets of a pair. Its only kind, Binary, passes bytes
// through unchanged, whatever subprotocol the display server chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace http2 {

class ISubprotocol {
 public:
   virtual ~ISubprotocol() = default;
   // The subprotocol name the object was made for.
   virtual const std::string &GetName() const = 0;
   // Whether encoded payloads are binary (outgoing frames then carry opcode 2, else 1).
   virtual bool IsBinary() const = 0;
   // The payload bytes Encode produces for these input bytes.
   virtual size_t GetEncodedLength(const uint8_t *data, size_t length) const = 0;
   // Writes the encoded payload (encodedLength bytes, ending at most at end) at destination.
   virtual void Encode(const uint8_t *source, size_t length, uint8_t *destination,
                       size_t encodedLength, const uint8_t *end) const = 0;
   // Turns received payload bytes into relay bytes; source and destination may be the same.
   // False when the bytes cannot be decoded.
   virtual bool Decode(const uint8_t *source, size_t sourceLength, uint8_t *destination,
                       size_t destinationLength, size_t &consumed, size_t &produced) const = 0;
   virtual void *GetContext() const = 0;
};

class Binary : public ISubprotocol {
 public:
   Binary() : name_("binary") {}
   Binary(const std::string &name, void *context) : name_(name), context_(context) {}
   Binary(const char *name, void *context) : name_(name), context_(context) {}

   const std::string &GetName() const override { return name_; }
   bool IsBinary() const override { return true; }
   size_t GetEncodedLength(const uint8_t *data, size_t length) const override;
   void Encode(const uint8_t *source, size_t length, uint8_t *destination, size_t encodedLength,
               const uint8_t *end) const override;
   bool Decode(const uint8_t *source, size_t sourceLength, uint8_t *destination,
               size_t destinationLength, size_t &consumed, size_t &produced) const override;
   void *GetContext() const override { return context_; }

 private:
   std::string name_;
   void *context_ = nullptr;
};

// The codec of a subprotocol name: always a Binary of that name.
std::unique_ptr<ISubprotocol> GetSubProtocol(const std::string &name);

} // namespace http2
