// The locking tree: nodes named by lock, children found by identity and name, and its dump as a
// Graphviz digraph of the distinct parent-to-child edges.

#include "ulStats.h"

#include "hashTable.h"
#include "log.h"
#include "posix.h"
#include "str.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A children array grows by a fixed step: its capacity goes 0, 10, 20, so the eleventh child of a
// node causes the second reallocation.
constexpr uint32_t kChildGrowth = 10;
constexpr uint32_t kEdgeBuckets = 1024;
constexpr mode_t kDumpFileMode = 0600;

char gRootName[] = "No locks held";
// The root is static and its name is not heap memory, so freeChildren frees only what hangs below
// the node it is given, never the node itself.
MXUserLockTreeNode gRoot = {gRootName, 0, 0xFFFFFFFF, 0, nullptr, 0};

std::atomic<MXRecLock *> gTreeLock{nullptr};
std::atomic<bool> gTreeAvailable{false};

// Walks the tree depth first, using the text of each edge as the key. The same pair of names may
// occur at many places in the tree, and the shared key reduces them to one entry. The walk reads
// the children arrays, so the caller holds the tree lock.
void collectEdges(const MXUserLockTreeNode *node, HashTable *edges)
{
   for (uint32_t i = 0; i < node->numChildren; i++) {
      const MXUserLockTreeNode *child = node->children[i];
      // Unbounded, so that no long name cuts an edge into invalid dot.
      char *edge = Str_SafeAsprintf(nullptr, "\"%s\" -> \"%s\"", node->name, child->name);
      HashTable_Insert(edges, edge, nullptr);
      // Freeing the text here relies on the HashFlagCopyKey flag with which the table was
      // allocated.
      free(edge);
      collectEdges(child, edges);
   }
}

void freeChildren(MXUserLockTreeNode *node)
{
   for (uint32_t i = 0; i < node->numChildren; i++) {
      MXUserLockTreeNode *child = node->children[i];
      // The grandchildren go first, because they can be reached only through this child.
      freeChildren(child);
      free(child->name);
      free(child);
   }
   free(node->children);
   // Clearing the pointer and both counts leaves the node usable: the next add finds 0 == 0 and
   // allocates a new array from null.
   node->children = nullptr;
   node->numChildren = 0;
   node->capacity = 0;
}

int writeEdge(const void *key, void *, void *clientData)
{
   fprintf(static_cast<FILE *>(clientData), "%s;\n", static_cast<const char *>(key));
   return 0;
}

} // namespace

bool MXUser_IsLockingTreeAvailable(void)
{
   return gTreeAvailable.load(std::memory_order_acquire);
}

void MXUser_LockingTreeCollection(void)
{
   gTreeAvailable.store(false, std::memory_order_release);
}

void MXUserLockTreeAcquire(void)
{
   MXRecLock *lock = MXUserInternalSingleton(&gTreeLock);
   VERIFY(lock != nullptr);
   MXRecLockAcquire(lock);
}

void MXUserLockTreeRelease(void)
{
   // Reads the slot without creating anything, so it must follow an acquire by the same thread.
   MXRecLockRelease(gTreeLock.load(std::memory_order_acquire));
}

// Finds or creates the child of parent, where null stands for the root. A match needs both the
// identity and the name, so either one differing gives a separate node. No lock is taken here: the
// caller holds the tree lock, since growth can move the array under another reader.
MXUserLockTreeNode *MXUserLockTreeAdd(MXUserLockTreeNode *parent, const char *name,
                                      uintptr_t identity, int32_t rank)
{
   MXUserLockTreeNode *node = parent != nullptr ? parent : &gRoot;
   for (uint32_t i = 0; i < node->numChildren; i++) {
      MXUserLockTreeNode *child = node->children[i];
      if (child->identity == identity && strcmp(child->name, name) == 0) {
         return child;
      }
   }
   if (node->numChildren == node->capacity) {
      node->capacity += kChildGrowth;
      node->children = static_cast<MXUserLockTreeNode **>(
          Util_SafeRealloc(node->children, node->capacity * sizeof(MXUserLockTreeNode *)));
   }
   auto *child = static_cast<MXUserLockTreeNode *>(Util_SafeCalloc(1, sizeof(MXUserLockTreeNode)));
   child->name = Util_SafeStrdup(name);
   child->rank = rank;
   child->identity = identity;
   node->children[node->numChildren++] = child;
   return child;
}

void MXUser_DumpLockTree(const char *path, const char *timeStamp)
{
   static const char kFunc[] = "MXUser_DumpLockTree";
   MXUserLockTreeAcquire();
   // Never through a symbolic link, readable by the owner only.
   const int fd =
       Posix_Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDumpFileMode);
   FILE *file = fd != -1 ? fdopen(fd, "w") : nullptr;
   if (file == nullptr) {
      // When fdopen fails no stream owns the descriptor, so it is closed by hand; later exits
      // leave that to fclose.
      if (fd != -1) {
         close(fd);
      }
      Warning("%s: failed to create %s\n", kFunc, path);
      MXUserLockTreeRelease();
      return;
   }
   HashTable *edges = HashTable_Alloc(kEdgeBuckets, HashKeyString | HashFlagCopyKey, nullptr);
   if (edges == nullptr) {
      Warning("%s: failed to create hash table\n", kFunc);
      fclose(file);
      MXUserLockTreeRelease();
      return;
   }
   collectEdges(&gRoot, edges);

   fprintf(file, "// dot language representation of our locking heirarchy\n");
   fprintf(file, "// time stamp: %s\n", timeStamp);
   fprintf(file, "// install the graphviz package to access dot\n");
   fprintf(file, "// xdot shows the graph interactively: xdot <this file>\n");
   fprintf(file, "\n");
   fprintf(file, "digraph locks {\n");
   HashTable_ForEach(edges, writeEdge, file);
   fprintf(file, "}\n");
   HashTable_Free(edges);
   fclose(file);
   MXUserLockTreeRelease();
}

// Frees every node that MXUserLockTreeAdd has returned, so no such pointer may be used after this
// call.
void MXUser_EmptyLockTree(void)
{
   MXUserLockTreeAcquire();
   freeChildren(&gRoot);
   MXUserLockTreeRelease();
}
