// Sparse bitmap: root slot = index bits 31..23, second level = bits 22..14, leaf slot = bits
// 13..5, bit in the leaf slot = bits 4..0. Root and second-level slots hold a child node or a
// marker (0: subtree clear, all ones: subtree set); leaf slots hold 32 bits, or a marker when
// uniform. Each node counts its slots of either marker, so that a node that becomes uniform is
// freed and replaced by a marker in its parent.

#include "bitmap.h"

#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>

namespace {

constexpr uint32_t kSlots = 512;
constexpr uint64_t kClear = 0;
constexpr uint64_t kSet = ~uint64_t{0};
constexpr uint64_t kLeafBits = 0xFFFFFFFFu;
constexpr int kCollapseBug = 22264;

struct Node {
   uint16_t count[2]; // slots that are kClear, slots that are kSet
   uint16_t pad[2];
   uint64_t slots[kSlots];
};
static_assert(sizeof(Node) == 4104, "node size");

bool isMarker(uint64_t slot)
{
   return slot == kClear || slot == kSet;
}

Node *child(uint64_t slot)
{
   return reinterpret_cast<Node *>(static_cast<uintptr_t>(slot));
}

uint32_t rootSlot(uint32_t i)
{
   return i >> 23;
}
uint32_t midSlot(uint32_t i)
{
   return (i >> 14) & (kSlots - 1);
}
uint32_t leafSlot(uint32_t i)
{
   return (i >> 5) & (kSlots - 1);
}

// Replaces a marker slot of parent by a node of 512 copies of the marker.
Node *split(Node *parent, uint32_t slot)
{
   const uint64_t marker = parent->slots[slot];
   const int kind = marker == kSet;
   auto *n = static_cast<Node *>(UtilSafeCalloc0(1, sizeof(Node)));
   for (uint64_t &s : n->slots) {
      s = marker;
   }
   n->count[kind] = kSlots;
   parent->count[kind]--;
   parent->slots[slot] = reinterpret_cast<uintptr_t>(n);
   return n;
}

size_t countNodes(const Node *n, int depth)
{
   size_t total = 1;
   if (depth < 2) {
      for (uint64_t s : n->slots) {
         if (!isMarker(s)) {
            total += countNodes(child(s), depth + 1);
         }
      }
   }
   return total;
}

void freeNode(Node *n, int depth)
{
   if (depth < 2) {
      for (uint64_t s : n->slots) {
         if (!isMarker(s)) {
            freeNode(child(s), depth + 1);
         }
      }
   }
   free(n);
}

// The lowest index >= from in [from, 2^32) whose bit is value, searching a leaf slot; -1 if none.
int64_t searchLeafSlot(uint64_t slot, uint64_t base, uint32_t fromBit, bool value)
{
   uint32_t bits = static_cast<uint32_t>(isMarker(slot) ? slot : (slot & kLeafBits));
   if (!value) {
      bits = ~bits;
   }
   bits &= ~((uint64_t{1} << fromBit) - 1) & 0xFFFFFFFFu;
   if (bits == 0) {
      return -1;
   }
   return static_cast<int64_t>(base + static_cast<uint64_t>(__builtin_ctz(bits)));
}

// Searches the subtree of slot (at depth, covering span indexes from base) from index from.
int64_t search(uint64_t slot, int depth, uint64_t base, uint64_t from, bool value)
{
   if (depth == 3) {
      return searchLeafSlot(slot, base, static_cast<uint32_t>(from - base), value);
   }
   if (isMarker(slot)) {
      return (slot == kSet) == value ? static_cast<int64_t>(from) : -1;
   }
   const Node *n = child(slot);
   const unsigned shift = depth == 0 ? 23 : depth == 1 ? 14 : 5;
   const uint64_t span = uint64_t{1} << shift;
   for (auto i = static_cast<uint32_t>((from - base) >> shift); i < kSlots; i++) {
      uint64_t childBase = base + i * span;
      uint64_t start = from > childBase ? from : childBase;
      int64_t r = search(n->slots[i], depth + 1, childBase, start, value);
      if (r >= 0) {
         return r;
      }
   }
   return -1;
}

} // namespace

struct Bitmap {
   Node root;
};

Bitmap *Bitmap_CreateEmpty(void)
{
   auto *bm = static_cast<Bitmap *>(UtilSafeCalloc0(1, sizeof(Bitmap)));
   bm->root.count[0] = kSlots;
   return bm;
}

bool Bitmap_Get(const Bitmap *bm, uint32_t index)
{
   uint64_t s = bm->root.slots[rootSlot(index)];
   if (isMarker(s)) {
      return s == kSet;
   }
   s = child(s)->slots[midSlot(index)];
   if (isMarker(s)) {
      return s == kSet;
   }
   s = child(s)->slots[leafSlot(index)];
   if (isMarker(s)) {
      return s == kSet;
   }
   return (s >> (index & 31)) & 1;
}

bool Bitmap_Set(Bitmap *bm, uint32_t index, bool value)
{
   Node *root = &bm->root;
   const uint32_t r = rootSlot(index);
   const uint32_t m = midSlot(index);
   const uint32_t l = leafSlot(index);
   const uint64_t bit = uint64_t{1} << (index & 31);

   if (isMarker(root->slots[r])) {
      if ((root->slots[r] == kSet) == value) {
         return value;
      }
      split(root, r);
   }
   Node *mid = child(root->slots[r]);
   if (isMarker(mid->slots[m])) {
      if ((mid->slots[m] == kSet) == value) {
         return value;
      }
      split(mid, m);
   }
   Node *leaf = child(mid->slots[m]);
   uint64_t &slot = leaf->slots[l];
   bool previous;
   if (isMarker(slot)) {
      previous = slot == kSet;
      if (previous == value) {
         return previous;
      }
      leaf->count[previous]--;
      slot = (previous ? kLeafBits : 0) ^ bit;
   } else {
      previous = (slot & bit) != 0;
      if (previous == value) {
         return previous;
      }
      slot ^= bit;
   }
   // A leaf slot whose 32 bits are uniform becomes a marker, so that fully set ranges collapse
   // as fully clear ones do.
   if ((slot & kLeafBits) == 0 || (slot & kLeafBits) == kLeafBits) {
      const int kind = (slot & kLeafBits) != 0;
      const uint64_t marker = kind ? kSet : kClear;
      slot = marker;
      if (++leaf->count[kind] == kSlots) {
         free(leaf);
         mid->slots[m] = marker;
         if (++mid->count[kind] == kSlots) {
            free(mid);
            root->slots[r] = marker;
            VERIFY_BUG(kCollapseBug, root->count[kind] < kSlots);
            root->count[kind]++;
         }
      }
   }
   return previous;
}

uint32_t Bitmap_Next(const Bitmap *bm, uint32_t index, bool value)
{
   const uint32_t from = index + 1;
   int64_t found = -1;
   for (uint32_t r = rootSlot(from); r < kSlots && found < 0; r++) {
      uint64_t base = static_cast<uint64_t>(r) << 23;
      found = search(bm->root.slots[r], 1, base, base > from ? base : from, value);
   }
   return found < 0 ? index : static_cast<uint32_t>(found);
}

size_t Bitmap_Size(const Bitmap *bm)
{
   return countNodes(&bm->root, 0) * sizeof(Node);
}

void Bitmap_Free(Bitmap **bm)
{
   if (*bm == nullptr) {
      return;
   }
   for (uint64_t s : (*bm)->root.slots) {
      if (!isMarker(s)) {
         freeNode(child(s), 1);
      }
   }
   free(*bm);
   *bm = nullptr;
}
