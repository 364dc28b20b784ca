#include "procEntry.h"

#include <climits>

namespace {

bool IsBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n';
}

bool IsDigit(char c)
{
   return c >= '0' && c <= '9';
}

// A decimal int (optional '-') at content[pos...]; pos moves behind it.
bool ReadInt(std::string_view content, size_t &pos, int &value)
{
   bool negative = false;
   if (pos < content.size() && content[pos] == '-') {
      negative = true;
      pos++;
   }
   const size_t first = pos;
   long long n = 0;
   while (pos < content.size() && IsDigit(content[pos])) {
      n = n * 10 + (content[pos] - '0');
      if (n > static_cast<long long>(INT_MAX) + 1) {
         return false;
      }
      pos++;
   }
   if (pos == first) {
      return false;
   }
   n = negative ? -n : n;
   if (n > INT_MAX || n < INT_MIN) {
      return false;
   }
   value = static_cast<int>(n);
   return true;
}

void SkipBlanks(std::string_view content, size_t &pos)
{
   while (pos < content.size() && IsBlank(content[pos])) {
      pos++;
   }
}

} // namespace

bool nextCmdlineField(std::string_view content, size_t &pos, std::string_view &field)
{
   if (pos >= content.size()) {
      return false;
   }
   const size_t end = content.find('\0', pos);
   const size_t stop = end == std::string_view::npos ? content.size() : end;
   field = content.substr(pos, stop - pos);
   pos = end == std::string_view::npos ? content.size() : end + 1;
   return true;
}

bool parseProcStat(std::string_view content, ProcStat &stat)
{
   size_t pos = 0;
   SkipBlanks(content, pos);
   int pid = 0;
   if (!ReadInt(content, pos, pid)) {
      return false;
   }
   SkipBlanks(content, pos);
   if (pos >= content.size() || content[pos] != '(') {
      return false;
   }
   const size_t open = pos;
   const size_t close = content.rfind(')');
   if (close == std::string_view::npos || close < open) {
      return false;
   }
   pos = close + 1;
   SkipBlanks(content, pos);
   if (pos >= content.size()) {
      return false;
   }
   const char state = content[pos++];
   if (pos >= content.size() || !IsBlank(content[pos])) {
      return false;
   }
   SkipBlanks(content, pos);
   int ppid = 0;
   if (!ReadInt(content, pos, ppid)) {
      return false;
   }
   stat.pid = pid;
   stat.comm.assign(content.substr(open + 1, close - open - 1));
   stat.state = state;
   stat.ppid = ppid;
   return true;
}

bool displayArgument(std::string_view field, int &number)
{
   if (field.size() < 2 || field[0] != ':') {
      return false;
   }
   long long n = 0;
   for (size_t i = 1; i < field.size(); i++) {
      if (!IsDigit(field[i])) {
         return false;
      }
      n = n * 10 + (field[i] - '0');
      if (n > INT_MAX) {
         return false;
      }
   }
   number = static_cast<int>(n);
   return true;
}
