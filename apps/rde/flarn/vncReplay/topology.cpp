// Topology strings, written and read.

#include "vncr/topology.h"

#include "log.h"
#include "str.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace vncr {

// Two screens give "(0, 0, 1920, 1080) (1920, 0, 3840, 1080)", which ParseTopologyString() reads
// back to the same rectangles. An empty list gives an empty string.
std::string FormatTopologyString(const std::vector<TopologyRect> &rects)
{
   std::string text;
   for (const TopologyRect &r : rects) {
      char *one = Str_Asprintf(nullptr, "(%d, %d, %d, %d)", r.left, r.top, r.right, r.bottom);
      VERIFY_MEM_ALLOC(one != nullptr);
      if (!text.empty()) {
         text += ' ';
      }
      text += one;
      free(one);
   }
   return text;
}

namespace {

// One "-?[0-9]+" at pos; advances pos past it. inRange is cleared for values beyond 32 bits.
bool readNumber(std::string_view text, size_t &pos, int32_t &value, bool &inRange)
{
   size_t p = pos;
   bool negative = p < text.size() && text[p] == '-';
   if (negative) {
      p++;
   }
   size_t digitsStart = p;
   int64_t magnitude = 0;
   while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) {
      // Growth stops once the value is past 2147483648, so no run of digits can overflow 64 bits,
      // yet the remaining digits are still consumed. The extra 1 is needed for -2147483648.
      if (magnitude <= int64_t{std::numeric_limits<int32_t>::max()} + 1) {
         magnitude = magnitude * 10 + (text[p] - '0');
      }
      p++;
   }
   if (p == digitsStart) {
      return false;
   }
   int64_t v = negative ? -magnitude : magnitude;
   if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      // A number out of range still counts as read, so the rectangle is matched to its end and the
      // warning can quote it.
      inRange = false;
   } else {
      value = static_cast<int32_t>(v);
   }
   pos = p;
   return true;
}

bool readLiteral(std::string_view text, size_t &pos, std::string_view literal)
{
   if (text.substr(pos, literal.size()) != literal) {
      return false;
   }
   pos += literal.size();
   return true;
}

// A whole rectangle starting with the "(" at pos; on a match pos is moved past its ")".
bool readRect(std::string_view text, size_t &pos, TopologyRect &rect, bool &inRange)
{
   // Works on a copy, so pos is unchanged on a mismatch. The separator must be a comma and one
   // space: "(0,0,8,8)" does not match.
   size_t p = pos + 1;
   int32_t v[4] = {};
   for (int i = 0; i < 4; i++) {
      if (!readNumber(text, p, v[i], inRange) || !readLiteral(text, p, i < 3 ? ", " : ")")) {
         return false;
      }
   }
   rect = TopologyRect{v[0], v[1], v[2], v[3]};
   pos = p;
   return true;
}

} // namespace

std::vector<TopologyRect> ParseTopologyString(std::string_view text)
{
   std::vector<TopologyRect> rects;
   size_t pos = 0;
   while ((pos = text.find('(', pos)) != std::string_view::npos) {
      size_t start = pos;
      TopologyRect rect;
      bool inRange = true;
      if (!readRect(text, pos, rect, inRange)) {
         // The search resumes just after the failed parenthesis, so "((0, 0, 8, 8)" still yields
         // its rectangle.
         pos = start + 1;
         continue;
      }
      if (inRange) {
         rects.push_back(rect);
      } else {
         // The excerpt is capped because the digit runs can be of any length.
         std::string_view excerpt = text.substr(start, std::min<size_t>(pos - start, 80));
         Warning("Topology rectangle %.*s skipped: a number does not fit in 32 bits\n",
                 static_cast<int>(excerpt.size()), excerpt.data());
      }
   }
   return rects;
}

} // namespace vncr
